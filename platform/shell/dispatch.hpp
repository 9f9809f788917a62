#pragma once
// What every window backend decides the same way: the deep-link schemes of the context, a
// start's lone link argument and the links opened since, a window's address, whether a page is
// on the local origin, the permission check of an invoke call, and a channel argument's callback id.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/url/url.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::shell {

// The schemes of the context's "deep-link" settings ({"desktop": {"schemes": [...]}}).
std::vector<std::string> deep_link_schemes(const json::Value& plugins);

// A command line of exactly one argument of one of `schemes` opens that link.
std::optional<url::Url> link_argument(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The links the program was last opened with, and those who listen for new ones.
class OpenedLinks {
 public:
  using Listener = std::function<void(const std::vector<url::Url>&)>;
  void listen(Listener l);
  std::optional<std::vector<url::Url>> current() const;
  // Keeps `urls` as the current ones and calls every listener with them, outside the lock.
  void deliver(const std::vector<url::Url>& urls);

 private:
  mutable std::mutex m_;
  std::vector<Listener> listeners_;
  std::optional<std::vector<url::Url>> current_;
};

// The address a window opens: `address` itself when it is one, else a path on the local origin.
Result<url::Url> window_address(std::string_view address);

// Whether `page` is on `local_origin`, the program's own pages.
bool on_local_origin(const url::Url& page);

// The rejection of a call the permission table does not allow.
std::string not_allowed_text(std::string_view command);
// The rejection of a call no handler took.
std::string not_found_text(std::string_view command);

// The callback id of the argument `key`: the text "__CHANNEL__:" and digits. The error is the
// shell's invalid-arguments text.
Result<std::uint32_t> channel_argument(const json::Value& args, std::string_view key, std::string_view command);

}  // namespace vornu::shell
