#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, from a ring
// of fixed capacity. A receiver that falls behind by more than the capacity is told how many
// values it lost and continues from the oldest one kept.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "core/runtime/sync.hpp"

namespace vornu::rt {

struct RecvError {
  enum class Kind : std::uint8_t { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged: values lost
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class BroadcastSender;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}
  mutable std::mutex mu;
  std::deque<T> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;  // sequence number the next value gets
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Signal sig;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(const BroadcastReceiver& o) : st_(o.st_), next_(o.next_) { attach(); }
  BroadcastReceiver& operator=(const BroadcastReceiver& o) {
    if (this != &o) {
      detach();
      st_ = o.st_;
      next_ = o.next_;
      attach();
    }
    return *this;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lk(st_->mu);
    return take_locked();
  }

  // The next value; Lagged once after losing values; Closed when every sender is gone and
  // nothing is left to read.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto st = st_;
    for (;;) {
      std::uint64_t epoch = st->sig.epoch();
      {
        std::lock_guard lk(st->mu);
        auto r = take_locked();
        if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
      }
      co_await st->sig.wait_past(epoch);
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {
    attach();
  }
  std::expected<T, RecvError> take_locked() {
    if (next_ < st_->head_seq) {
      std::uint64_t lost = st_->head_seq - next_;
      next_ = st_->head_seq;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    }
    if (next_ < st_->next_seq) {
      T v = st_->ring[static_cast<std::size_t>(next_ - st_->head_seq)];
      ++next_;
      return v;
    }
    if (st_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  void detach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    --st_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  ~BroadcastSender() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      --st_->senders;
    }
    st_->sig.bump();
  }

  // Returns how many receivers will see the value; with none the value is not kept.
  std::size_t send(T v) {
    std::size_t n;
    {
      std::lock_guard lk(st_->mu);
      n = st_->receivers;
      if (n == 0) return 0;
      st_->ring.push_back(std::move(v));
      ++st_->next_seq;
      if (st_->ring.size() > st_->capacity) {
        st_->ring.pop_front();
        ++st_->head_seq;
      }
    }
    st_->sig.bump();
    return n;
  }
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lk(st_->mu);
      next = st_->next_seq;
    }
    return BroadcastReceiver<T>(st_, next);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

}  // namespace vornu::rt
