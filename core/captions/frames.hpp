#pragma once
// The bounded queue between a track's writer thread and its caption socket task: 0.1-second
// frames of 16 kHz 16-bit audio. The writer never waits on it beyond the short lock; when the
// socket falls behind, the oldest frames go. Frame storage is made with the queue and handed
// round, so that the writer thread allocates nothing per packet.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vornu::captions {

inline constexpr std::size_t frame_samples = 1600;

class CaptionFramePool;

// A frame's samples; storage lent by a pool goes back to it when the samples are dropped.
class FrameSamples {
 public:
  FrameSamples() = default;
  explicit FrameSamples(std::vector<std::int16_t> samples) : v_(std::move(samples)) {}
  FrameSamples(FrameSamples&& other) noexcept = default;
  FrameSamples& operator=(FrameSamples&& other) noexcept;
  FrameSamples(const FrameSamples&) = delete;
  FrameSamples& operator=(const FrameSamples&) = delete;
  ~FrameSamples();

  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::size_t capacity() const { return v_.capacity(); }
  const std::int16_t* data() const { return v_.data(); }
  const std::int16_t* begin() const { return v_.data(); }
  const std::int16_t* end() const { return v_.data() + v_.size(); }
  std::int16_t operator[](std::size_t i) const { return v_[i]; }
  std::span<const std::int16_t> span() const { return v_; }
  operator std::span<const std::int16_t>() const { return v_; }
  // Within the room the storage has, nothing is allocated.
  void append(std::span<const std::int16_t> s) { v_.insert(v_.end(), s.begin(), s.end()); }
  void clear() { v_.clear(); }

 private:
  friend class CaptionFramePool;
  FrameSamples(std::vector<std::int16_t> v, std::shared_ptr<CaptionFramePool> pool)
      : v_(std::move(v)), pool_(std::move(pool)) {}
  void give_back();

  std::vector<std::int16_t> v_;
  std::shared_ptr<CaptionFramePool> pool_;
};

// Frame storage for one queue, made in one go: enough for a full queue, the frame the writer
// fills and the ones the consumer holds.
class CaptionFramePool : public std::enable_shared_from_this<CaptionFramePool> {
 public:
  static std::shared_ptr<CaptionFramePool> create(std::size_t frames);
  // Empty samples with room for a frame; new storage only when none is spare.
  FrameSamples take();
  std::size_t spare() const;

 private:
  friend class FrameSamples;
  explicit CaptionFramePool(std::size_t keep) : keep_(keep) {}
  void put(std::vector<std::int16_t> v);

  mutable std::mutex mu_;
  std::vector<std::vector<std::int16_t>> free_;  // room for keep_ made at creation
  std::size_t keep_;
};

struct CaptionFrame {
  FrameSamples samples;  // frame_samples of them
  double start = 0.0;    // seconds from the start of the track's recording
  bool filler = false;   // every sample was inserted to fill a gap
};

// First in, first out, in slots made once.
class CaptionFrameRing {
 public:
  explicit CaptionFrameRing(std::size_t capacity) : slots_(capacity ? capacity : 1) {}
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return slots_.size(); }
  CaptionFrame& front() { return slots_[head_]; }
  // The oldest frame, moved out.
  CaptionFrame take_front();
  void pop_front() { (void)take_front(); }
  // The caller keeps the size below the capacity.
  void push_back(CaptionFrame frame);
  void clear();

 private:
  std::vector<CaptionFrame> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct CaptionFrameQueue {
  explicit CaptionFrameQueue(std::size_t lim)
      : frames(lim ? lim : 1), limit(lim ? lim : 1), pool(CaptionFramePool::create(limit + 3)) {}
  rt::Notify notifier;
  std::mutex mu;
  CaptionFrameRing frames;  // under mu
  const std::size_t limit;
  const std::shared_ptr<CaptionFramePool> pool;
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
