#include "capture/windows/thread.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace vornu::capture {
namespace {

thread_local std::string logical_name;

std::mutex fault_mutex;
std::optional<std::pair<std::string, std::string>> start_fault;

std::optional<std::string> take_start_fault(std::string_view name) {
  std::lock_guard lock(fault_mutex);
  if (!start_fault || !name.starts_with(start_fault->first)) return std::nullopt;
  auto text = std::move(start_fault->second);
  start_fault.reset();
  return text;
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  std::size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

const std::string& current_thread_name() { return logical_name; }

void fail_next_thread_start(std::string prefix, std::string text) {
  std::lock_guard lock(fault_mutex);
  start_fault.emplace(std::move(prefix), std::move(text));
}

std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body) {
  if (auto text = take_start_fault(name)) return std::unexpected(std::move(*text));
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      logical_name = name;
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vornu::capture
