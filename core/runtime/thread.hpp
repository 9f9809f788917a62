#pragma once
// Named threads. The OS keeps only 15 bytes of a name, so it gets a truncated copy while the
// full name stays readable for logs. The body's exceptions are caught and logged: no thread
// ends the process by throwing.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vornu::rt {

std::thread spawn_thread(std::string name, std::function<void()> body);

// Starts `body` on a new thread with that name; the system's text when it cannot be created.
// `body` must catch everything itself.
std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body);
// For tests: the next thread whose name starts with `prefix` fails to start with `text`.
void fail_next_thread_start(std::string prefix, std::string text);

// Runs `body` on a new named thread with a stack of `stack_bytes` and waits for it. Fails with
// the system's error text when the thread cannot be made; what the body throws is caught,
// logged and returned as its text.
struct StackedRun {
  bool started = false;
  std::string error;  // the system's error when not started, else what the body threw
  bool ok() const { return started && error.empty(); }
};
StackedRun run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Names the calling thread (full name kept, OS copy cut to 15 bytes at a character boundary).
void set_thread_name(std::string name);
// The full name given to the calling thread, empty when it has none.
const std::string& thread_name();

}  // namespace vornu::rt
