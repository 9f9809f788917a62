#pragma once
// What a webview gives its page, over loopback HTTP, so that a real browser can be the page of
// a headless window: a shell script (the page's first init script) provides the shell's invoke
// function and callback registration and carries them here. Invokes are POSTs; channel
// messages go back on one event stream per document.
//
// The caller's origin is the request's Origin header, which the browser sets and page script
// cannot; the page's address must be on that origin. Each window's script carries a random
// token of this run, so that other local processes cannot call commands. Window state (the
// address and the init script a driver gives the browser) is read with a separate control
// token that no page sees.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/url/url.hpp"

namespace vornu::shell::headless {

struct PageCall {
  std::string label;  // the window whose script carried the token
  url::Url page;      // the window's top document's address, on the request's origin
  std::string command;
  json::Value args;
  std::string stream;  // the document's event stream, for the channels it passes
};

struct PageAnswer {
  bool resolved = false;
  json::Value value;
  std::string rejection;
};

class PageChannelServer {
 public:
  struct Hooks {
    // Runs the call and answers it once, from any thread.
    std::function<void(PageCall, std::function<void(PageAnswer)>)> invoke;
    // The window's address and init script as JSON, for the driver; none when no such window.
    std::function<std::optional<json::Value>(std::string_view label)> window;
  };

  static std::expected<std::unique_ptr<PageChannelServer>, std::string> start(Hooks hooks, std::uint16_t port);
  ~PageChannelServer();
  std::uint16_t port() const;
  const std::string& control_token() const;
  // The shell script of window `label`'s pages; its token is made on first use.
  std::string shell_script(std::string_view label);
  // A message for callback `id` of the document behind `stream`; held until it connects.
  void send(const std::string& stream, std::uint32_t id, json::Value message);

  struct Impl;

 private:
  PageChannelServer() = default;
  std::shared_ptr<Impl> impl_;
};

// The address pages use for the channel; a browser maps its host to the channel's port.
inline constexpr std::string_view page_channel_origin = "http://ipc.localhost";

}  // namespace vornu::shell::headless
