#include "capture/windows/thread.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/text.hpp"
#include "core/runtime/thread.hpp"

namespace vornu::capture {
namespace {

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

std::string os_thread_name(std::string_view name) { return std::string(text::utf8_cut_bytes(name, 15)); }

const std::string& current_thread_name() { return rt::thread_name(); }

void fail_next_thread_start(std::string prefix, std::string text) {
  std::lock_guard lock(fault_mutex);
  start_fault.emplace(std::move(prefix), std::move(text));
}

std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body) {
  if (auto text = take_start_fault(name)) return std::unexpected(std::move(*text));
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      rt::set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vornu::capture
