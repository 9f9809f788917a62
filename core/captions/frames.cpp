#include "core/captions/frames.hpp"

namespace vornu::captions {

std::shared_ptr<CaptionFrameQueue> caption_frame_queue_new(std::size_t limit) {
  auto q = std::make_shared<CaptionFrameQueue>(limit);
  // The deque has no reserve; the first fill makes its blocks and later ones reuse them.
  return q;
}

void caption_frame_queue_push(CaptionFrameQueue& q, CaptionFrame frame) {
  if (q.closed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(q.mu);
    while (q.frames.size() >= q.limit) {
      q.frames.pop_front();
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
      if (!q.frames.empty()) {
        CaptionFrame f = std::move(q.frames.front());
        q.frames.pop_front();
        co_return f;
      }
    }
    if (q.closed.load(std::memory_order_acquire)) co_return std::nullopt;
    co_await q.notifier.notified();
  }
}

}  // namespace vornu::captions
