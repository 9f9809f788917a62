#pragma once
// The two callables a capture thread reports to: the packet sink, which measures each packet,
// silences a muted track and hands the packet to the track's writer, and the source-event sink.
#include <memory>
#include <string>

#include "core/recorder/recorder.hpp"

namespace vornu {

// RMS level in dBFS over all interleaved samples, at least -90.
float packet_level_db(std::span<const float> samples);
// Largest absolute sample, from 0; NaN does not raise it.
float packet_peak(std::span<const float> samples);
double packet_seconds(std::size_t samples, std::uint32_t rate, std::uint16_t channels);

// Sink of the microphone track (with the silence watch) or of computer audio.
std::shared_ptr<PacketSink> make_track_packet_sink(Track track, WriterSender writer, Recorder& recorder,
                                                   std::string session_id);
std::shared_ptr<SourceEventSink> make_track_event_sink(Track track, std::weak_ptr<Recorder> recorder,
                                                       std::string session_id);

}  // namespace vornu
