#pragma once
// A listening TCP socket on 127.0.0.1, for the servers the headless shell gives a browser.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vornu::shell::headless {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;  // the one bound, also when 0 (an ephemeral port) was asked
};

// `what` names the server in the error: "cannot serve {what} on port {port}: {reason}".
std::expected<LoopbackListener, std::string> listen_on_loopback(std::uint16_t port, int backlog,
                                                                std::string_view what);

}  // namespace vornu::shell::headless
