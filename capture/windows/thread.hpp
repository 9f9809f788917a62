#pragma once
// Named threads of the capture layer. The OS keeps at most 15 bytes of a name; the full logical
// name stays readable for logs and tests.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vornu::capture {

// Starts `body` on a new thread with that name; the system's text when it cannot be created.
// `body` must catch everything itself.
std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body);

// The logical name of the calling thread ("" when it was not started here).
const std::string& current_thread_name();

// The name as the OS is given it: cut to 15 bytes, never inside a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// For tests: the next thread whose name starts with `prefix` fails to start with `text`.
void fail_next_thread_start(std::string prefix, std::string text);

}  // namespace vornu::capture

#include <future>
#include <memory>

namespace vornu::capture {

// Runs `fn` on a detached helper thread and hands its result over through a future, so that no
// caller's thread waits on the audio system; `on_failure` stands in for a result when `fn`
// throws or the thread cannot start.
template <class R, class F>
std::future<R> on_helper_thread(std::string name, F fn, R on_failure) {
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  auto t = start_named_thread(std::move(name), [promise, fn = std::move(fn), on_failure]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_value(std::move(on_failure));
    }
  });
  if (!t) {
    promise->set_value(std::move(on_failure));
    return result;
  }
  t->detach();
  return result;
}

}  // namespace vornu::capture
