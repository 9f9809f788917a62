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

#include <memory>
#include <optional>

namespace vornu::capture {

// Runs `fn` on a detached helper thread and hands its result to `done` there, so that no
// caller's thread waits on the audio system. `on_failure` stands in for a result when `fn`
// throws; when the thread cannot start, `done` gets `on_no_thread` of the system's text at once.
template <class R, class F, class G>
void on_helper_thread(std::string name, F fn, R on_failure, G on_no_thread, std::function<void(R)> done) {
  auto shared_done = std::make_shared<std::function<void(R)>>(std::move(done));
  auto t = start_named_thread(std::move(name), [shared_done, fn = std::move(fn), on_failure]() mutable {
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      result.emplace(std::move(on_failure));
    }
    try {
      (*shared_done)(std::move(*result));
    } catch (...) {
    }
  });
  if (!t) {
    (*shared_done)(on_no_thread(std::move(t.error())));
    return;
  }
  t->detach();
}

}  // namespace vornu::capture
