#pragma once
// A watch channel: one sender publishes the latest value; receivers read it and can wait for
// the next change. A receiver learns when the sender is gone.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/sync.hpp"

namespace vornu::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  Signal sig;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      detach();
      st_ = o.st_;
      seen_ = o.seen_;
      attach();
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // The latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }
  bool sender_alive() const {
    std::lock_guard lk(st_->mu);
    return !st_->closed;
  }
  // True once a value this receiver has not seen is there (and marks it seen); false when the
  // sender is gone and nothing new is left.
  boost::asio::awaitable<bool> changed() {
    auto st = st_;
    for (;;) {
      std::uint64_t epoch = st->sig.epoch();
      if (auto answer = look(*st)) co_return *answer;
      co_await st->sig.wait_past(epoch);
    }
  }
  // As changed(), waiting at most `limit`: none when the time ran out first. Running out is an
  // answer, so a caller that looks again every second unwinds nothing.
  boost::asio::awaitable<std::optional<bool>> changed_within(std::chrono::nanoseconds limit) {
    auto st = st_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t epoch = st->sig.epoch();
      if (auto answer = look(*st)) co_return *answer;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
      const bool moved = co_await st->sig.wait_past_within(epoch, left);
      if (!moved) co_return std::nullopt;
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {
    attach();
  }
  // True (marked seen) for a value not seen yet, false once the sender is gone and nothing new
  // is left, none while there is still something to wait for.
  std::optional<bool> look(detail::WatchState<T>& st) {
    std::lock_guard lk(st.mu);
    if (st.version != seen_) {
      seen_ = st.version;
      return true;
    }
    if (st.closed) return false;
    return std::nullopt;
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
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T v) {
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(v);
      ++st_->version;
    }
    st_->sig.bump();
  }
  // Changes the value in place; receivers are told only when `f` returns true.
  template <class F>
  bool send_if_modified(F&& f) {
    bool modified;
    {
      std::lock_guard lk(st_->mu);
      modified = f(st_->value);
      if (modified) ++st_->version;
    }
    if (modified) st_->sig.bump();
    return modified;
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lk(st_->mu);
      v = st_->version;
    }
    return WatchReceiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  void close() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
    }
    st_->sig.bump();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace vornu::rt
