/*
 * Carries a stop request from the recorder to the reader through a queue that both ends share
 * under one mutex. Asking for a stop takes the sending end out of the handle, queues a request
 * whose reply feeds a oneshot channel, and closes the stop channel when the sender is destroyed.
 * The receiving end hands out queued requests before it reports the closing, so a request sent
 * just before it still arrives.
 */
#include "core/speaker_tags/reader_handle.hpp"

#include <condition_variable>
#include <deque>

namespace vornu::speaker_tags {

namespace detail {
struct StopChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<SpeakerStopRequest> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

SpeakerStopSender& SpeakerStopSender::operator=(SpeakerStopSender&& o) noexcept {
  if (this != &o) {
    // The channel held so far is closed first; merely dropping its state would leave its receiver
    // waiting without word that the sender has gone.
    close();
    st_ = std::move(o.st_);
  }
  return *this;
}

SpeakerStopSender::~SpeakerStopSender() { close(); }

void SpeakerStopSender::close() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mutex);
    st_->sender_gone = true;
  }
  st_->cv.notify_all();
  st_.reset();
}

bool SpeakerStopSender::send(SpeakerStopRequest request) {
  if (!st_) return false;
  {
    std::lock_guard lk(st_->mutex);
    if (st_->receiver_gone) return false;
    st_->queue.push_back(std::move(request));
  }
  st_->cv.notify_all();
  return true;
}

SpeakerStopReceiver::~SpeakerStopReceiver() {
  if (!st_) return;
  std::deque<SpeakerStopRequest> left;
  {
    std::lock_guard lk(st_->mutex);
    st_->receiver_gone = true;
    left.swap(st_->queue);
  }
  // Requests nobody will answer drop their replies here, outside the lock.
}

StopWaitResult SpeakerStopReceiver::wait_until(ReaderClock::time_point until) {
  std::unique_lock lk(st_->mutex);
  // The condition is checked before sleeping, so a request already queued is returned even when
  // `until` has passed.
  st_->cv.wait_until(lk, until, [&] { return !st_->queue.empty() || st_->sender_gone; });
  if (!st_->queue.empty()) {
    SpeakerStopRequest r = std::move(st_->queue.front());
    st_->queue.pop_front();
    return r;
  }
  if (st_->sender_gone) return StopChannelClosed{};
  return std::monostate{};
}

std::pair<SpeakerStopSender, SpeakerStopReceiver> make_stop_channel() {
  auto st = std::make_shared<detail::StopChannelState>();
  return {SpeakerStopSender(st), SpeakerStopReceiver(st)};
}

SpeakerReaderHandle::SpeakerReaderHandle(std::shared_ptr<SpeakerReaderShared> s, SpeakerStopSender sender)
    : shared(std::move(s)), sending_(std::make_unique<Sending>()) {
  sending_->sender.emplace(std::move(sender));
}

std::optional<SpeakerStopSender> SpeakerReaderHandle::take_sender() {
  if (!sending_) return std::nullopt;
  std::lock_guard lk(sending_->mutex);
  // A plain move would leave the optional engaged with an emptied sender; the exchange makes a
  // second call return none.
  return std::exchange(sending_->sender, std::nullopt);
}

std::optional<rt::OneshotReceiver<std::vector<SpeakerEvent>>> request_reader_stop(SpeakerReaderHandle& handle,
                                                                                   double at) {
  auto sender = handle.take_sender();
  if (!sender) return std::nullopt;
  auto [tx, rx] = rt::make_oneshot<std::vector<SpeakerEvent>>();
  // std::function takes only copyable callables, and a shared pointer can be captured whatever the
  // sender itself allows.
  auto reply = std::make_shared<rt::OneshotSender<std::vector<SpeakerEvent>>>(std::move(tx));
  SpeakerStopRequest request{at, [reply](std::vector<SpeakerEvent> runs) { (void)reply->send(std::move(runs)); }};
  if (!sender->send(std::move(request))) return std::nullopt;
  // The sender goes here, closing the channel behind the request.
  return std::move(rx);
}

}  // namespace vornu::speaker_tags
