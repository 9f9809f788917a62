#pragma once
// The asset answer over plain HTTP on 127.0.0.1, so that a real browser can load the pages.
// GET and HEAD only; one request per connection.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/shell/assets.hpp"

namespace vornu::shell::headless {

class AssetHttpServer {
 public:
  static std::expected<std::unique_ptr<AssetHttpServer>, std::string> start(const AssetTable& table, std::string csp,
                                                                             std::uint16_t port);
  ~AssetHttpServer();
  std::uint16_t port() const { return port_; }

 private:
  AssetHttpServer() = default;
  void loop();
  void answer(int fd);
  const AssetTable* table_ = nullptr;
  std::string csp_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vornu::shell::headless
