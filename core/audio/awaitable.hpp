#pragma once
// Waiting for an answer that some other thread hands to a callback, without holding the
// waiting thread: as a future for plain threads, as a task for the shared runtime.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu {

template <class T>
using Answer = std::function<void(T)>;

// `start` is given a callback to call once, from any thread; nothing when it drops it unanswered.
template <class T>
rt::Task<std::optional<T>> await_answer(std::function<void(Answer<T>)> start) {
  auto channel = rt::make_oneshot<T>();
  auto sender = std::make_shared<rt::OneshotSender<T>>(std::move(channel.first));
  rt::OneshotReceiver<T> receiver = std::move(channel.second);
  Answer<T> answer = [sender](T v) { sender->send(std::move(v)); };
  sender.reset();
  start(std::move(answer));
  co_return co_await receiver.receive();
}

// The same as a future; `unanswered` stands in when the callback is dropped without a call.
template <class T>
std::future<T> future_answer(std::function<void(Answer<T>)> start, T unanswered) {
  struct Slot {
    explicit Slot(T f) : fallback(std::move(f)) {}
    Slot(const Slot&) = delete;
    std::promise<T> promise;
    bool set = false;
    T fallback;
    ~Slot() {
      if (!set) promise.set_value(std::move(fallback));
    }
  };
  auto slot = std::make_shared<Slot>(std::move(unanswered));
  auto result = slot->promise.get_future();
  start([slot](T v) {
    if (slot->set) return;
    slot->set = true;
    slot->promise.set_value(std::move(v));
  });
  return result;
}

}  // namespace vornu
