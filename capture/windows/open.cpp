/*
 * Opens capture streams in shared mode that deliver 32-bit float samples, and picks which source
 * to open. open_capture_source turns the track and the target into calls of open_stream, with
 * fallbacks for computer audio. open_stream gets a client from an endpoint or from process
 * loopback, and finish_stream initializes and starts it, so a stream returned to the caller is
 * already running. Failures travel as AudioFailure and become a CaptureError or log text through
 * capture_error_from.
 */
#include "capture/windows/open.hpp"

#include <fmt/format.h>

#include <future>

#include "capture/windows/mic_sessions.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/meeting_detect/call_app_process.hpp"

namespace vornu::capture {

// Padded to eight hex digits: 5 gives "HRESULT 0x00000005".
std::string hresult_text(std::uint32_t hresult) { return fmt::format("HRESULT 0x{:08X}", hresult); }

CaptureError capture_error_from(const AudioFailure& f) {
  switch (f.kind) {
    case AudioFailure::Kind::Hresult:
      // Access denied gets an error kind of its own, so that callers can tell blocked access from
      // a device fault; other codes become plain text.
      if (f.hresult == pa::hr::access_denied.value) return CaptureError::privacy_blocked();
      return CaptureError::other(hresult_text(f.hresult));
    case AudioFailure::Kind::IncompatibleFormat: return CaptureError::other("Could not find a compatible format");
    case AudioFailure::Kind::WrongLength:
      return CaptureError::other(fmt::format("Wrong length of data, got {}, expected at least {}", f.got, f.expected));
    case AudioFailure::Kind::StringConversion: return CaptureError::other("String conversion error: " + f.message);
    case AudioFailure::Kind::Message: return CaptureError::other(f.message);
  }
  return CaptureError::other(f.message);
}

std::string capture_error_text(const AudioFailure& f) { return capture_error_from(f).text(); }

std::string_view source_kind_label(SourceKind kind) {
  switch (kind) {
    case SourceKind::Microphone: return "microphone";
    case SourceKind::ProcessLoopback: return "process-loopback";
    case SourceKind::EndpointLoopback: return "endpoint-loopback";
  }
  return "microphone";
}

std::string format_text(std::uint32_t rate, std::uint16_t channels) {
  return fmt::format("{} Hz / {} ch", rate, channels);
}

// The capture service goes before the client it came from, and the event last, since the client
// holds its handle. Nothing is stopped explicitly here; close_stream does that first.
CaptureStream::~CaptureStream() {
  capture.reset();
  client.reset();
  event.reset();
}

void close_stream(CaptureStream& stream) {
  // The result is dropped because the stream is released either way. Afterwards the pointers are
  // empty, so a second call does nothing.
  if (stream.client) (void)stream.client->stop();
  stream.capture.reset();
  stream.client.reset();
  stream.event.reset();
}

Opened<std::string> endpoint_id(pa::Endpoint& endpoint) {
  auto id = endpoint.id();
  if (!id) return std::unexpected(AudioFailure::from(id.error()));
  // Strict conversion: an id with replaced characters would no longer find its device when passed
  // back to find_active_endpoint.
  auto utf8 = text::utf16_to_utf8(*id);
  if (!utf8) return std::unexpected(AudioFailure::string_conversion("invalid utf-16: lone surrogate found"));
  return *utf8;
}

Opened<std::string> default_endpoint_id(pa::DeviceEnumerator& enumerator, pa::DataFlow flow) {
  auto ep = need(enumerator.default_endpoint(flow, pa::Role::Console));
  if (!ep) return std::unexpected(ep.error());
  return endpoint_id(**ep);
}

// The id alone is not enough. A device that is unplugged or disabled, or that belongs to the other
// flow, is reported as not found, and open_stream then turns to the default.
Opened<std::unique_ptr<pa::Endpoint>> find_active_endpoint(pa::DeviceEnumerator& enumerator, std::string_view id,
                                                           pa::DataFlow flow) {
  auto ep = need(enumerator.endpoint(text::utf8_to_utf16(id)));
  if (!ep) return std::unexpected(ep.error());
  auto f = (*ep)->data_flow();
  if (!f) return std::unexpected(AudioFailure::from(f.error()));
  auto s = (*ep)->state();
  if (!s) return std::unexpected(AudioFailure::from(s.error()));
  if (*f != flow || *s != pa::device_state::active) return std::unexpected(AudioFailure::from(pa::hr::not_found));
  return std::move(*ep);
}

// A failure at any step reads as "not speakers", so this check cannot make an open fail.
bool default_output_is_speakers(pa::AudioSystem& audio) {
  auto en = need(audio.create_enumerator());
  if (!en) return false;
  auto ep = need((*en)->default_endpoint(pa::DataFlow::Render, pa::Role::Console));
  if (!ep) return false;
  auto ff = (*ep)->form_factor();
  return ff && *ff == pa::FormFactor::Speakers;
}

// Keeps the device's rate and channel count and changes the sample type to 32-bit float. A 48000
// Hz stereo mix gives 8 bytes per frame, 384000 bytes per second and channel mask 3.
Opened<pa::WaveFormat> float_format_for(const pa::WaveFormat& mix) {
  // An extensible format must carry the 22 extra bytes that hold its sub-format and mask; without
  // them it is refused.
  bool known = (mix.tag == pa::format_tag::extensible && mix.extension_size == 22) || mix.tag == pa::format_tag::pcm ||
               mix.tag == pa::format_tag::ieee_float;
  if (!known) return std::unexpected(AudioFailure::incompatible_format());
  pa::WaveFormat f;
  f.tag = pa::format_tag::extensible;
  f.channels = mix.channels;
  f.sample_rate = mix.sample_rate;
  f.block_align = std::uint16_t(4 * mix.channels);
  f.avg_bytes_per_sec = std::uint32_t(f.block_align) * mix.sample_rate;
  f.bits_per_sample = 32;
  f.extension_size = 22;
  f.valid_bits = 32;
  // Sets the lowest bit for each channel, so 6 channels give 63. The Windows mask defines 18
  // speaker positions; beyond that it is 0, which assigns no positions.
  f.channel_mask = mix.channels <= 18 ? (1u << mix.channels) - 1 : 0;
  f.sub_format = pa::SubFormat::IeeeFloat;
  return f;
}

// Turns the callback into a blocking call: the calling thread waits until the system reports the
// outcome.
Opened<std::unique_ptr<pa::AudioClient>> activate_process_loopback(pa::AudioSystem& audio,
                                                                   const pa::ProcessLoopbackParams& params) {
  using Outcome = pa::Result<std::unique_ptr<pa::AudioClient>>;
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  // The handler holds the promise by shared pointer, because it may run on another thread. A
  // second set_value throws, and the catch keeps that exception out of the system's callback.
  audio.activate_process_loopback(params, [done](Outcome r) {
    try {
      done->set_value(std::move(r));
    } catch (const std::future_error&) {
      // a second completion is not ours to report
    }
  });
  Outcome r = std::unexpected(pa::hr::fail);
  try {
    r = result.get();
  } catch (const std::future_error&) {
    // the system dropped the handler without calling it
    return std::unexpected(AudioFailure::from(pa::hr::fail));
  }
  return need(std::move(r));
}

// Stores the client in `s` before asking for the mix format, so finish_stream initializes the same
// client the format was read from.
Opened<pa::WaveFormat> activate_client(pa::Endpoint& endpoint, CaptureStream& s) {
  auto client = need(endpoint.activate_audio_client());
  if (!client) return std::unexpected(client.error());
  s.client = std::move(*client);
  auto mix = s.client->mix_format();
  if (!mix) return std::unexpected(AudioFailure::from(mix.error()));
  return float_format_for(*mix);
}

// The order is fixed by WASAPI: initialize comes first, the event handle must be set before start,
// and the capture service exists only on an initialized client. `s` is taken by value, so an early
// return releases what was opened so far.
Opened<CaptureStream> finish_stream(pa::AudioSystem& audio, CaptureStream s, const pa::WaveFormat& format, bool loopback) {
  // The two conversion flags let the audio engine convert between its own mix and the format asked
  // for, so the float format need not match the device's.
  std::uint32_t flags = pa::stream_flags::event_callback | pa::stream_flags::auto_convert_pcm |
                        pa::stream_flags::src_default_quality;
  if (loopback) flags |= pa::stream_flags::loopback;
  if (auto h = s.client->initialize(pa::ShareMode::Shared, flags, 0, 0, format); h.failed())
    return std::unexpected(AudioFailure::from(h));
  auto event = audio.create_event();
  if (!event) return std::unexpected(AudioFailure::from(event.error()));
  if (!*event) return std::unexpected(AudioFailure::null_object());
  s.event = *event;
  if (auto h = s.client->set_event_handle(s.event); h.failed()) return std::unexpected(AudioFailure::from(h));
  auto cap = need(s.client->capture_client());
  if (!cap) return std::unexpected(cap.error());
  s.capture = std::move(*cap);
  if (auto h = s.client->start(); h.failed()) return std::unexpected(AudioFailure::from(h));
  // Four bytes for each float sample: a stereo frame is 8 bytes.
  s.bytes_per_frame = 4ull * format.channels;
  s.sample_rate = format.sample_rate;
  s.channels = format.channels;
  return s;
}

// `target_pid` counts for process loopback alone and `endpoint` for the other two kinds. A chosen
// endpoint that cannot be used is no error here: the default is opened and `used_default` set.
Opened<CaptureStream> open_stream(pa::AudioSystem& audio, SourceKind kind, std::optional<std::string> endpoint,
                                  std::optional<std::uint32_t> target_pid) {
  CaptureStream s;
  s.kind = kind;
  if (kind == SourceKind::ProcessLoopback) {
    pa::ProcessLoopbackParams params;
    if (target_pid) {
      params.target_pid = *target_pid;
      params.mode = pa::LoopbackMode::IncludeTargetProcessTree;
    } else {
      // Without a target, every process but this one and its children is recorded, which keeps the
      // program's own sounds out.
      params.target_pid = audio.current_process_id();
      params.mode = pa::LoopbackMode::ExcludeTargetProcessTree;
    }
    auto client = activate_process_loopback(audio, params);
    if (!client) return std::unexpected(client.error());
    s.client = std::move(*client);
    pa::WaveFormat format;  // 48 kHz stereo float, front left and right
    s.speakers = default_output_is_speakers(audio);
    s.used_default = true;
    return finish_stream(audio, std::move(s), format, true);
  }

  auto flow = kind == SourceKind::Microphone ? pa::DataFlow::Capture : pa::DataFlow::Render;
  auto en = need(audio.create_enumerator());
  if (!en) return std::unexpected(en.error());
  std::unique_ptr<pa::Endpoint> ep;
  if (endpoint) {
    auto found = find_active_endpoint(**en, *endpoint, flow);
    if (found) {
      ep = std::move(*found);
      if (kind == SourceKind::EndpointLoopback) {
        // Set only when the chosen output itself was found; open_capture_source relies on it to
        // notice a switch to the default. Failing to read the default's id is tolerated and leaves
        // `default_output_at_open` unset.
        s.chosen_output_id = *endpoint;
        if (auto d = default_endpoint_id(**en, pa::DataFlow::Render)) s.default_output_at_open = *d;
      }
    } else {
      log::info(log_target, "{}: the chosen device is not active; using the default", source_kind_label(kind));
    }
  }
  if (!ep) {
    auto d = need((*en)->default_endpoint(flow, pa::Role::Console));
    if (!d) return std::unexpected(d.error());
    ep = std::move(*d);
    s.used_default = true;
  }
  auto format = activate_client(*ep, s);
  if (!format) return std::unexpected(format.error());
  // The kind is tested first, so a microphone stream skips the query and reads false.
  s.speakers = kind == SourceKind::EndpointLoopback && default_output_is_speakers(audio);
  auto id = endpoint_id(*ep);
  if (!id) return std::unexpected(id.error());
  s.device_id = *id;
  ep.reset();
  // Loopback is needed exactly when a render endpoint is recorded; a microphone is read directly.
  return finish_stream(audio, std::move(s), *format, flow == pa::DataFlow::Render);
}

namespace {

// Tries process loopback, then the loopback of the default output. `reason` goes through unchanged
// on both ways, as it tells why the caller's target was given up and not which loopback was used.
// If both fail, the second error is returned.
Opened<OpenedSource> every_app(pa::AudioSystem& audio, std::optional<FallbackReason> reason) {
  auto s = open_stream(audio, SourceKind::ProcessLoopback, std::nullopt, std::nullopt);
  if (s) return OpenedSource{std::move(*s), reason};
  log::info(log_target, "process loopback is not available ({}); falling back to endpoint loopback",
            capture_error_text(s.error()));
  auto e = open_stream(audio, SourceKind::EndpointLoopback, std::nullopt, std::nullopt);
  if (!e) return std::unexpected(e.error());
  return OpenedSource{std::move(*e), reason};
}

// Looks for the app among the processes with an active capture session, passing this process's own
// id along. A failed listing gives the same empty answer as no match.
std::optional<std::uint32_t> meeting_app_process(pa::AudioSystem& audio) {
  auto en = need(audio.create_enumerator());
  if (!en) return std::nullopt;
  auto holders = audio_session_pids(**en, pa::DataFlow::Capture);
  if (!holders) return std::nullopt;
  auto table = process_table(audio);
  return find_call_app_process(*holders, table, audio.current_process_id());
}

}  // namespace

// The microphone track and `endpoint_only` return their own errors, with no other kind tried. A
// meeting app or chosen output that cannot be used ends in every_app, with the reason recorded in
// the result.
Opened<OpenedSource> open_capture_source(pa::AudioSystem& audio, Track track, bool endpoint_only,
                                         const DeviceChoice& device, const SystemAudioTarget& target) {
  if (track == Track::Ours) {
    auto s = open_stream(audio, SourceKind::Microphone, device.endpoint_id, std::nullopt);
    if (!s) return std::unexpected(s.error());
    log::info(log_target, "{}: microphone: {} device", track_word(track), s->used_default ? "default" : "chosen");
    return OpenedSource{std::move(*s), std::nullopt};
  }
  if (endpoint_only) {
    auto s = open_stream(audio, SourceKind::EndpointLoopback, std::nullopt, std::nullopt);
    if (!s) return std::unexpected(s.error());
    return OpenedSource{std::move(*s), std::nullopt};
  }
  if (std::holds_alternative<SystemAudioMeetingApp>(target)) {
    auto pid = meeting_app_process(audio);
    if (!pid) {
      log::info(log_target, "computer audio: no app but Vornu holds the microphone; every app's sound");
      return every_app(audio, FallbackReason::NoMeetingApp);
    }
    // The process was found but may have ended since, or loopback may not be available; both cases
    // continue with every app's sound.
    auto s = open_stream(audio, SourceKind::ProcessLoopback, std::nullopt, *pid);
    if (s) return OpenedSource{std::move(*s), std::nullopt};
    log::info(log_target, "computer audio: the meeting app's sound cannot be taken alone ({}); every app's sound",
              capture_error_text(s.error()));
    return every_app(audio, FallbackReason::NoMeetingApp);
  }
  if (const auto* out = std::get_if<SystemAudioOutput>(&target)) {
    auto s = open_stream(audio, SourceKind::EndpointLoopback, out->endpoint_id, std::nullopt);
    // A successful open is not enough: with the chosen output inactive, open_stream returns the
    // default's stream and no `chosen_output_id`. That stream is closed below before every_app
    // opens another.
    if (s && s->chosen_output_id) return OpenedSource{std::move(*s), std::nullopt};
    if (!s) log::info(log_target, "computer audio: the chosen output cannot be opened ({})", capture_error_text(s.error()));
    else close_stream(*s);
    log::info(log_target, "computer audio: the chosen output is not active; every app's sound");
    return every_app(audio, FallbackReason::Missing);
  }
  return every_app(audio, std::nullopt);
}

}  // namespace vornu::capture
