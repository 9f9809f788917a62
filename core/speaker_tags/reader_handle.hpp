#pragma once
// The recorder's hold on a running speaker reader: the state it publishes and the one-way stop
// channel into it. The channel closes when the last sending end goes, so a reader whose
// recording was dropped (abandoned, failed to start, shut down) ends by itself.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/oneshot.hpp"
#include "core/speaker_tags/reader.hpp"

namespace vornu::speaker_tags {

namespace detail {
struct StopChannelState;
}

class SpeakerStopSender {
 public:
  SpeakerStopSender() = default;
  explicit SpeakerStopSender(std::shared_ptr<detail::StopChannelState> st) : st_(std::move(st)) {}
  SpeakerStopSender(SpeakerStopSender&&) noexcept = default;
  SpeakerStopSender& operator=(SpeakerStopSender&& o) noexcept;
  ~SpeakerStopSender();
  // False when the reader has ended (nobody receives any more).
  bool send(SpeakerStopRequest request);

 private:
  void close();
  std::shared_ptr<detail::StopChannelState> st_;
};

class SpeakerStopReceiver {
 public:
  explicit SpeakerStopReceiver(std::shared_ptr<detail::StopChannelState> st) : st_(std::move(st)) {}
  SpeakerStopReceiver(SpeakerStopReceiver&&) noexcept = default;
  ~SpeakerStopReceiver();
  // A waiting request first; else the closed channel; else waits until `until`.
  StopWaitResult wait_until(ReaderClock::time_point until);

 private:
  std::shared_ptr<detail::StopChannelState> st_;
};

std::pair<SpeakerStopSender, SpeakerStopReceiver> make_stop_channel();

// Kept in the live session while its reader runs. Dropping it closes the stop channel.
class SpeakerReaderHandle {
 public:
  SpeakerReaderHandle(std::shared_ptr<SpeakerReaderShared> shared, SpeakerStopSender sender);
  SpeakerReaderHandle(SpeakerReaderHandle&&) noexcept = default;
  SpeakerReaderHandle& operator=(SpeakerReaderHandle&&) noexcept = default;

  std::shared_ptr<SpeakerReaderShared> shared;
  // The sending end, once; none afterwards.
  std::optional<SpeakerStopSender> take_sender();

 private:
  struct Sending {
    std::mutex mutex;
    std::optional<SpeakerStopSender> sender;
  };
  std::unique_ptr<Sending> sending_;
};

// Asks the reader to stop at `at` (seconds since the recording's start) and closes the channel
// behind the request; the receiver of its final runs. None when the request could not be sent
// (the reader had ended, or was asked before).
std::optional<rt::OneshotReceiver<std::vector<SpeakerEvent>>> request_reader_stop(SpeakerReaderHandle& handle,
                                                                                   double at);

}  // namespace vornu::speaker_tags
