#pragma once
// A stand-in for the service: an HTTP or HTTPS server on 127.0.0.1 with an ephemeral port,
// running on its own thread. It records every request and answers from scripted routes, then
// from an in-memory model hook, else 404.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/transport.hpp"
#include "support/test_pki.hpp"

namespace vornu::testing {

struct RecordedRequest {
  std::string method;  // "GET", "POST", "PUT", …
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  api::Headers headers;  // in the order received
  std::string body;
  std::string sni;  // the server name the client sent in its TLS hello; empty for none or plain HTTP
  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // first value, any case; empty when absent
};

struct Reply {
  std::uint16_t status = 200;
  api::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};       // before anything is sent
  std::chrono::milliseconds body_delay{0};  // between the header block and the body
  bool drop = false;                        // close the connection instead of answering
  bool reset = false;                       // abort the connection (TCP reset) instead of answering
  bool cut_body = false;                    // close the connection halfway through the body
  bool close_after = false;                 // answer as if keeping the connection, then close it

  static Reply json(std::uint16_t status, std::string body);
  static Reply text(std::uint16_t status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;
// Consulted when no route matches; nothing means "not mine" (the server then answers 404).
using Model = std::function<std::optional<Reply>(const RecordedRequest&)>;

class StandInServer {
 public:
  StandInServer();                         // plain HTTP
  explicit StandInServer(const TestPki& pki);  // HTTPS with the PKI's server certificate
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}"; `host` may name "localhost".
  std::string base_url(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view path_and_query, std::string_view host = "127.0.0.1") const;

  // Routes match the method ("*" for any) and the path exactly, or by prefix when the path
  // ends in "*". A later route wins over an earlier one.
  void route(std::string method, std::string path, Reply reply);
  void route(std::string method, std::string path, Handler handler);
  void set_model(Model model);

  std::vector<RecordedRequest> requests() const;
  std::optional<RecordedRequest> last_request() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Connections accepted so far, and those that have ended (closed by either side).
  std::size_t connection_count() const;
  bool wait_for_ended_connections(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornu::testing
