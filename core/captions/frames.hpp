#pragma once
// The bounded queue between a track's writer thread and its caption socket task: 0.1-second
// frames of 16 kHz 16-bit audio. The writer never waits on it beyond the short lock; when the
// socket falls behind, the oldest frames go.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vornu::captions {

inline constexpr std::size_t frame_samples = 1600;

struct CaptionFrame {
  std::vector<std::int16_t> samples;  // frame_samples of them
  double start = 0.0;                 // seconds from the start of the track's recording
  bool filler = false;                // every sample was inserted to fill a gap
};

struct CaptionFrameQueue {
  explicit CaptionFrameQueue(std::size_t lim) : limit(lim ? lim : 1) {}
  rt::Notify notifier;
  std::mutex mu;
  std::deque<CaptionFrame> frames;  // under mu
  const std::size_t limit;
  std::atomic<std::uint64_t> dropped{0};
  // Read by the writer thread without the lock.
  std::atomic<bool> closed{false};
};

std::shared_ptr<CaptionFrameQueue> caption_frame_queue_new(std::size_t limit);

// Drops the oldest frames while the queue is full, appends, wakes the consumer. A closed
// queue takes nothing.
void caption_frame_queue_push(CaptionFrameQueue& q, CaptionFrame frame);
void caption_frame_queue_clear(CaptionFrameQueue& q);
// Closes the queue and wakes whoever waits on it.
void caption_frame_queue_close(CaptionFrameQueue& q);

// The oldest frame; waits while the queue is open and empty; none once closed and empty.
rt::Task<std::optional<CaptionFrame>> caption_frame_next(CaptionFrameQueue& q);

}  // namespace vornu::captions
