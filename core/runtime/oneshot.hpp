#pragma once
// A one-shot reply: one value from one sender to one receiver. The receiver learns when the
// sender went away without answering; the sender can see that nobody listens any more.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/sync.hpp"

namespace vornu::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
  mutable std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Signal sig;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone (the value is dropped) or a value was sent already.
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    {
      std::lock_guard lk(st->mu);
      st->sender_gone = true;
      if (st->receiver_gone) return false;
      st->value.emplace(std::move(v));
    }
    st->sig.bump();
    return true;
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_gone = true;
    }
    st_->sig.bump();
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      std::uint64_t epoch = st->sig.epoch();
      {
        std::lock_guard lk(st->mu);
        if (st->value) {
          std::optional<T> out = std::move(st->value);
          st->value.reset();
          co_return out;
        }
        if (st->sender_gone) co_return std::nullopt;
      }
      co_await st->sig.wait_past(epoch);
    }
  }
  // Ready value, if any, without waiting.
  std::optional<T> try_receive() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }
  bool sender_gone() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->sender_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_gone = true;
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace vornu::rt
