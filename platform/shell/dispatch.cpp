/*
 * Settles what a window backend has to decide before or around a window: the address to open, the
 * command-line argument that counts as a link, and the text a refused call gets. A start reads its
 * schemes from the plugin settings and tests its arguments against them; an accepted link then
 * goes to the listeners through OpenedLinks. That class is the one part with changing state, and
 * its mutex guards both the listeners and the last links.
 */
#include "platform/shell/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vornu::shell {

void OpenedLinks::listen(Listener l) {
  std::lock_guard lock(m_);
  listeners_.push_back(std::move(l));
}

std::optional<std::vector<url::Url>> OpenedLinks::current() const {
  std::lock_guard lock(m_);
  return current_;
}

void OpenedLinks::deliver(const std::vector<url::Url>& urls) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(m_);
    current_ = urls;
    // Copying the list lets a listener call listen() or current() without blocking on m_, which is
    // not recursive. A listener added during a delivery first hears the next one.
    listeners = listeners_;
  }
  for (auto& l : listeners) l(urls);
}

Result<url::Url> window_address(std::string_view address) {
  std::expected<url::Url, url::UrlError> u = url::Url::parse(address);
  // Text that is no URL by itself is taken as a path. One leading slash is dropped, so "/a.html"
  // and "a.html" both become local_origin followed by "/a.html".
  if (!u)
    u = url::Url::parse(fmt::format("{}/{}", local_origin, address.starts_with('/') ? address.substr(1) : address));
  if (!u) return std::unexpected(fmt::format("invalid window address {}", address));
  return *u;
}

std::vector<std::string> deep_link_schemes(const json::Value& plugins) {
  std::vector<std::string> out;
  if (!plugins.is_object()) return out;
  const json::Value* d = plugins.find_last("deep-link");
  if (!d || !d->is_object()) return out;
  const json::Value* desk = d->find_last("desktop");
  if (!desk || !desk->is_object()) return out;
  const json::Value* s = desk->find_last("schemes");
  if (!s || !s->is_array()) return out;
  for (const auto& v : s->as_array())
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

std::optional<url::Url> link_argument(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // args[0] is the program itself, so two entries mean one argument.
  if (args.size() != 2) return std::nullopt;
  auto u = url::Url::parse(args[1]);
  if (!u || std::find(schemes.begin(), schemes.end(), u->scheme()) == schemes.end()) return std::nullopt;
  return *u;
}

bool on_local_origin(const url::Url& page) {
  static const url::Url local = *url::Url::parse(local_origin);
  return url::same_origin(page, local);
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

Result<std::uint32_t> channel_argument(const json::Value& args, std::string_view key, std::string_view command) {
  const json::Value* v = args.is_object() ? args.find_last(key) : nullptr;
  if (!v)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key));
  std::uint32_t id = 0;
  bool ok = v->is_string() && v->as_string().starts_with(channel_prefix);
  if (ok) {
    std::string_view digits = std::string_view(v->as_string()).substr(channel_prefix.size());
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character that is no digit, so p must reach the end: "12x"
    // fails, as do an empty rest and a number above 32 bits.
    ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size();
  }
  if (!ok && !v->is_string())
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", key, command));
  if (!ok)
    return std::unexpected(fmt::format(
        "invalid args `{}` for command `{}`: invalid channel value `{}`, expected a string in the `{}ID` format", key,
        command, v->as_string(), channel_prefix));
  return id;
}

}  // namespace vornu::shell
