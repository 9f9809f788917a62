/*
 * Starts named threads in three ways that differ in how failure is reported: one logs what the
 * body throws, one returns the error of a failed start, and one waits for the thread and returns
 * either kind of error. In each, the new thread names itself before the body runs.
 */
#include "core/runtime/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::rt {

namespace {
thread_local std::string t_name;
}

void set_thread_name(std::string name) {
  // Linux allows 16 bytes with the terminating zero and rejects longer names outright, hence the
  // cut: "vornu-runtime-worker" becomes "vornu-runtime-w".
  std::string os(text::utf8_cut_bytes(name, 15));
  pthread_setname_np(pthread_self(), os.c_str());
  t_name = std::move(name);
}

const std::string& thread_name() { return t_name; }

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      log::error("vornu_core::runtime", "thread {} failed: {}", name, e.what());
    } catch (...) {
      log::error("vornu_core::runtime", "thread {} failed: unknown exception", name);
    }
  });
}

namespace {
std::mutex fault_mutex;
std::optional<std::pair<std::string, std::string>> start_fault;

// A fault is used up by its first match: set for "io", it is left alone by "db-1", fails "io-1",
// and lets "io-2" start.
std::optional<std::string> take_start_fault(std::string_view name) {
  std::lock_guard lock(fault_mutex);
  if (!start_fault || !name.starts_with(start_fault->first)) return std::nullopt;
  auto text = std::move(start_fault->second);
  start_fault.reset();
  return text;
}
}  // namespace

void fail_next_thread_start(std::string prefix, std::string text) {
  std::lock_guard lock(fault_mutex);
  // Replaces a fault that has not been used yet; at most one is pending.
  start_fault.emplace(std::move(prefix), std::move(text));
}

std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body) {
  if (auto text = take_start_fault(name)) return std::unexpected(std::move(*text));
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {
struct StackedBody {
  std::string name;
  std::function<void()> body;
  std::string error;
};

// The argument lives on the stack of run_with_stack, which joins before reading error, so the
// field needs no lock.
void* run_stacked(void* arg) {
  auto* b = static_cast<StackedBody*>(arg);
  set_thread_name(b->name);
  try {
    b->body();
  } catch (const std::exception& e) {
    b->error = e.what();
    log::error("vornu_core::runtime", "thread {} failed: {}", b->name, b->error);
  } catch (...) {
    b->error = "unknown exception";
    log::error("vornu_core::runtime", "thread {} failed: unknown exception", b->name);
  }
  return nullptr;
}
}  // namespace

StackedRun run_with_stack(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  StackedBody b{std::move(name), std::move(body), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Fails for a size below the system minimum; the thread is then not created, and the same rc
  // carries the reason to the return below.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, run_stacked, &b);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code instead of setting errno, so rc is what gets
  // translated.
  if (rc != 0) return StackedRun{false, std::strerror(rc)};
  pthread_join(t, nullptr);
  return StackedRun{true, std::move(b.error)};
}

}  // namespace vornu::rt
