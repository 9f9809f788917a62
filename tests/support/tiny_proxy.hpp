#pragma once
// A minimal HTTP CONNECT proxy on 127.0.0.1 for tests: it records each tunnel request and
// relays bytes both ways.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vornu::testing {

struct TunnelRequest {
  std::string request_line;  // "CONNECT host:port HTTP/1.1"
  std::string proxy_authorization;
};

class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  std::uint16_t port() const;
  std::vector<TunnelRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornu::testing
