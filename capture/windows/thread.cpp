/*
 * Forwards thread starts, name lookups and the prepared test failure to the shared runtime and
 * keeps no state of its own; only the 15-byte cut of the OS name is made here.
 */
#include "capture/windows/thread.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/text.hpp"
#include "core/runtime/thread.hpp"

namespace vornu::capture {

std::string os_thread_name(std::string_view name) { return std::string(text::utf8_cut_bytes(name, 15)); }

const std::string& current_thread_name() { return rt::thread_name(); }

void fail_next_thread_start(std::string prefix, std::string text) {
  rt::fail_next_thread_start(std::move(prefix), std::move(text));
}

std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body) {
  return rt::start_named_thread(std::move(name), std::move(body));
}

}  // namespace vornu::capture
