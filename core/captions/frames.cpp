/*
 * Carries audio frames from a writer to a consumer through a bounded ring, with sample storage
 * that circulates between the frames and a pool. A frame that is dropped or used up gives its
 * storage back through its destructor. The queue's lock guards the ring and the pool has its own,
 * taken second when a frame is dropped inside the queue.
 */
#include "core/captions/frames.hpp"

namespace vornu::captions {

FrameSamples& FrameSamples::operator=(FrameSamples&& other) noexcept {
  if (this != &other) {
    // Our own storage has to go back before it is overwritten, or the pool would lose it.
    give_back();
    v_ = std::move(other.v_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

FrameSamples::~FrameSamples() { give_back(); }

void FrameSamples::give_back() {
  if (!pool_) return;
  // Moving the pointer out leaves pool_ null, so a second call does nothing.
  auto pool = std::move(pool_);
  pool->put(std::move(v_));
  v_ = {};
}

std::shared_ptr<CaptionFramePool> CaptionFramePool::create(std::size_t frames) {
  std::shared_ptr<CaptionFramePool> p(new CaptionFramePool(frames));
  p->free_.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::vector<std::int16_t> v;
    v.reserve(frame_samples);
    p->free_.push_back(std::move(v));
  }
  return p;
}

FrameSamples CaptionFramePool::take() {
  std::vector<std::int16_t> v;
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      v = std::move(free_.back());
      free_.pop_back();
    }
  }
  v.clear();
  if (v.capacity() < frame_samples) v.reserve(frame_samples);
  // The samples share ownership of the pool, so it outlives every frame it has lent.
  return FrameSamples(std::move(v), shared_from_this());
}

std::size_t CaptionFramePool::spare() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

void CaptionFramePool::put(std::vector<std::int16_t> v) {
  // Storage too small for a frame would force an allocation later.
  if (v.capacity() < frame_samples) return;
  std::lock_guard lk(mu_);
  // Storage made beyond the first lot (while a consumer held many frames) is let go.
  if (free_.size() < keep_) free_.push_back(std::move(v));
}

CaptionFrame CaptionFrameRing::take_front() {
  CaptionFrame f = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return f;
}

void CaptionFrameRing::push_back(CaptionFrame frame) {
  // Wraps round: with 4 slots, head_ at 3 and 2 frames held, the new one goes to slot (3 + 2) % 4
  // = 1.
  slots_[(head_ + count_) % slots_.size()] = std::move(frame);
  ++count_;
}

void CaptionFrameRing::clear() {
  while (count_ > 0) pop_front();
  head_ = 0;
}

std::shared_ptr<CaptionFrameQueue> caption_frame_queue_new(std::size_t limit) {
  return std::make_shared<CaptionFrameQueue>(limit);
}

void caption_frame_queue_push(CaptionFrameQueue& q, CaptionFrame frame) {
  if (q.closed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(q.mu);
    // Leaves at least one free slot, as push_back requires.
    while (q.frames.size() >= q.limit) {
      q.frames.pop_front();  // its storage goes back to the pool
      q.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    q.frames.push_back(std::move(frame));
  }
  q.notifier.notify_one();
}

void caption_frame_queue_clear(CaptionFrameQueue& q) {
  std::lock_guard lk(q.mu);
  q.frames.clear();
}

void caption_frame_queue_close(CaptionFrameQueue& q) {
  q.closed.store(true, std::memory_order_release);
  // A permit is left too, so a consumer between its check and its wait still wakes.
  q.notifier.notify_one();
  q.notifier.notify_waiters();
}

rt::Task<std::optional<CaptionFrame>> caption_frame_next(CaptionFrameQueue& q) {
  for (;;) {
    {
      std::lock_guard lk(q.mu);
      if (!q.frames.empty()) co_return q.frames.take_front();
    }
    // Checked after the ring, so frames queued before the close are still handed out.
    if (q.closed.load(std::memory_order_acquire)) co_return std::nullopt;
    co_await q.notifier.notified();
  }
}

}  // namespace vornu::captions
