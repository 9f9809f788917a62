#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/environment_variable.hpp"
#include "core/system/socket_error.hpp"
#include "core/system/socket_quiet.hpp"
#include "core/system/tls_roots.hpp"
#include "core/url/url.hpp"

namespace vornu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Result = std::expected<api::HttpResponse, std::string>;

namespace {

constexpr std::string_view kTarget = "vornu_core::net";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string duration_text(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string size_text(std::size_t n) {
  constexpr std::size_t MiB = 1024 * 1024;
  if (n % MiB == 0) return fmt::format("{} MiB", n / MiB);
  return fmt::format("{} bytes", n);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ---- trust ------------------------------------------------------------------------------

std::atomic<std::size_t> g_system_store_loads{0};

// The system certificates are parsed once per process (per SSL_CERT_FILE / SSL_CERT_DIR
// setting) and shared by every TLS client: reading the bundle costs more than a handshake.
struct SystemStores {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, X509_STORE*> by_setting;  // never freed
};

SystemStores& system_stores() {
  static auto* s = new SystemStores;  // outlives every client, including static ones
  return *s;
}

std::string env_text(const char* name) { return system::environment_variable(name).value_or(std::string()); }

// The shared store for the current setting, with one reference for the caller.
X509_STORE* system_store() {
  auto key = std::make_pair(env_text(X509_get_default_cert_file_env()), env_text(X509_get_default_cert_dir_env()));
  auto& s = system_stores();
  std::lock_guard lk(s.mu);
  auto it = s.by_setting.find(key);
  if (it == s.by_setting.end()) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // Missing files and folders are not errors: the store is then simply empty, as with
    // SSL_CTX_set_default_verify_paths.
    system::add_system_roots(store);
    g_system_store_loads.fetch_add(1);
    it = s.by_setting.emplace(key, store).first;
  }
  X509_STORE_up_ref(it->second);
  return it->second;
}

// ---- connections ------------------------------------------------------------------------

// Where OpenSSL writes a connection's records: the pipe's own buffer, kept between sends.
int out_write(BIO* b, const char* data, int n) {
  try {
    static_cast<std::string*>(BIO_get_data(b))->append(data, static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return -1;  // nothing may be thrown through OpenSSL
  }
  return n;
}
long out_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: return static_cast<long>(static_cast<std::string*>(BIO_get_data(b))->size());
    default: return 0;
  }
}
int out_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
BIO_METHOD* out_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornu records");
    if (m) {
      BIO_meth_set_write(m, out_write);
      BIO_meth_set_ctrl(m, out_ctrl);
      BIO_meth_set_create(m, out_create);
    }
    return m;
  }();
  return method;
}

// TLS straight on a non-blocking socket: records are read from the socket by OpenSSL and
// written into memory, then sent a few hundred kilobytes at a time. Asio's stream writes each
// 16 KiB record as an asynchronous operation of its own, and a chunk's forty-odd operations and
// their hand-offs between worker threads cost more than the encryption. Beast's synchronous
// reads and writes run on it: an operation that would block fails with would_block and the
// caller waits for the socket, then goes on where it stopped.
class TlsPipe {
 public:
  // Encrypted bytes held before a write stops taking more: a chunk goes out in a few sends.
  static constexpr std::size_t kOutLimit = 256 * 1024;

  explicit TlsPipe(tcp::socket socket) : socket_(std::move(socket)) {}
  ~TlsPipe() {
    if (ssl_) SSL_free(ssl_);
  }
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  // False when OpenSSL cannot make the session's objects.
  bool init(SSL_CTX* ctx) {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return false;
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    BIO* in = BIO_new_socket(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    BIO* out = out_method() ? BIO_new(out_method()) : nullptr;
    if (!in || !out) {
      BIO_free(in);
      BIO_free(out);
      return false;
    }
    BIO_set_data(out, &out_);
    SSL_set_bio(ssl_, in, out);
    // An answer's record arrives in one read instead of a header's and a body's.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_connect_state(ssl_);
    return true;
  }

  SSL* native_handle() { return ssl_; }
  tcp::socket& socket() { return socket_; }

  // One step of the handshake: done, would_block (flush, then wait until readable), or the
  // failure.
  error_code handshake_step() {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    return r == 1 ? error_code() : failure(r);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    const std::size_t held = unsent();
    if (held >= kOutLimit) {
      ec = asio::error::would_block;
      return 0;
    }
    // Small pieces (the header's) are joined so that they share a record.
    const std::size_t room = kOutLimit - held;
    std::size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && taken < room; ++it) {
      asio::const_buffer b = *it;
      const std::size_t n = std::min(b.size(), room - taken);
      if (n == 0) continue;
      if (n < kJoinBelow) {
        if (stage_.size() + n > kJoinBelow && !seal_stage(ec)) return taken;
        stage_.append(static_cast<const char*>(b.data()), n);
      } else {
        if (!seal_stage(ec) || !seal(b.data(), n, ec)) return taken;
      }
      taken += n;
    }
    seal_stage(ec);
    return taken;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    ERR_clear_error();
    const int r = SSL_read(ssl_, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX)));
    if (r > 0) return static_cast<std::size_t>(r);
    ec = failure(r);
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends every encrypted byte held.
  asio::awaitable<error_code> flush() {
    error_code ec;
    while (sent_ < out_.size()) {
      const std::size_t n = socket_.send(asio::buffer(out_.data() + sent_, out_.size() - sent_), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        continue;
      }
      if (ec) co_return ec;
      sent_ += n;
    }
    out_.clear();
    sent_ = 0;
    co_return error_code();
  }

  // Until the socket has something to read (or the wait failed).
  asio::awaitable<error_code> wait_readable() {
    error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

 private:
  static constexpr std::size_t kJoinBelow = 4096;

  std::size_t unsent() const { return out_.size() - sent_; }

  bool seal(const void* data, std::size_t n, error_code& ec) {
    // Into memory, which never blocks: all of it or a failure.
    ERR_clear_error();
    const int r = SSL_write(ssl_, data, static_cast<int>(n));
    if (r > 0) return true;
    ec = failure(r);
    return false;
  }
  bool seal_stage(error_code& ec) {
    if (stage_.empty()) return true;
    const bool ok = seal(stage_.data(), stage_.size(), ec);
    stage_.clear();
    return ok;
  }

  // The error for an SSL call that returned `r`, with the names Asio's stream uses.
  error_code failure(int r) {
    const int sys = system::last_socket_error();
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: return asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          if (sys == 0) return asio::ssl::error::stream_truncated;
          return error_code(sys, boost::system::system_category());
        }
        [[fallthrough]];
      default: {
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
        if (e == 0) return asio::ssl::error::stream_truncated;
        return error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
    }
  }

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::string out_;       // records not yet sent whole
  std::size_t sent_ = 0;  // of `out_`
  std::string stage_;
};

// One connection to an origin (directly or through a proxy's tunnel), plain or in TLS.
struct Connection {
  std::optional<beast::tcp_stream> plain;
  std::unique_ptr<TlsPipe> secure;
  tcp::socket& socket() { return secure ? secure->socket() : plain->socket(); }
  void close() {
    error_code ignored;
    socket().close(ignored);
  }
  void expires_never() {
    if (plain) plain->expires_never();
  }

  // A kept connection on which the peer has sent nothing since its last answer. Anything
  // readable now (the peer's close, a reset, an unasked-for answer such as 408) means the
  // connection cannot carry another exchange.
  bool quiet() {
    if (secure && SSL_has_pending(secure->native_handle())) return false;
    return system::socket_quiet(static_cast<std::uintptr_t>(socket().native_handle()));
  }
};

struct PoolLimits {
  std::size_t per_origin;
  std::size_t total;
  std::chrono::steady_clock::duration idle_timeout;
};

class ConnectionPool;

// Closes every pool's idle connections when the io_context goes down, before its services
// (which the sockets need) are destroyed, in case a transport outlives its runtime.
struct PoolSet {
  std::mutex mu;
  std::set<ConnectionPool*> pools;
  bool shut = false;
};

class PoolShutdown final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolShutdown(asio::execution_context& ctx) : service(ctx), set_(std::make_shared<PoolSet>()) {}
  std::shared_ptr<PoolSet> set() const { return set_; }

 private:
  void shutdown() override;
  std::shared_ptr<PoolSet> set_;
};

asio::execution_context::id PoolShutdown::id;

// Idle kept-alive connections by origin and route. A connection is either here or owned by
// exactly one exchange, so no two exchanges ever share one.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(asio::io_context& io, asio::any_io_executor strand, PoolLimits limits)
      : limits_(limits), strand_(std::move(strand)), timer_(std::make_unique<asio::steady_timer>(strand_)) {
    set_ = asio::use_service<PoolShutdown>(static_cast<asio::execution_context&>(io)).set();
    std::lock_guard lk(set_->mu);
    if (set_->shut) {
      closed_ = true;
      strand_ = {};
      timer_.reset();
    } else {
      set_->pools.insert(this);
    }
  }
  ~ConnectionPool() {
    std::lock_guard lk(set_->mu);
    set_->pools.erase(this);
  }

  // The most recently used quiet connection for `key`, or none.
  std::unique_ptr<Connection> take(const std::string& key) {
    for (;;) {
      std::vector<std::unique_ptr<Connection>> dropped;
      std::unique_ptr<Connection> found;
      {
        std::lock_guard lk(mu_);
        expire(std::chrono::steady_clock::now(), dropped);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
          if (it->key == key) {
            found = std::move(it->conn);
            idle_.erase(std::next(it).base());
            break;
          }
      }
      if (!found || found->quiet()) return found;
      // Closed by the peer while idle: dropped here, and the next one tried.
    }
  }

  void put(const std::string& key, std::unique_ptr<Connection> conn) {
    if (limits_.per_origin == 0 || limits_.total == 0) return;
    conn->expires_never();
    std::vector<std::unique_ptr<Connection>> dropped;
    asio::any_io_executor strand;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      strand = strand_;
      idle_.push_back(Idle{key, std::move(conn), std::chrono::steady_clock::now()});
      std::size_t same = 0;
      for (const auto& i : idle_) same += i.key == key;
      if (same > limits_.per_origin) {
        auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
        dropped.push_back(std::move(oldest->conn));
        idle_.erase(oldest);
      }
      while (idle_.size() > limits_.total) {
        dropped.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
      }
    }
    asio::post(strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->arm();
    });
  }

  void close_all() {
    // Runs while the context shuts down: the strand and timer go now, since the pool itself may
    // outlive the context (a transport still held by its owner) and must not touch it then.
    std::deque<Idle> dropped;
    std::unique_ptr<asio::steady_timer> timer;
    asio::any_io_executor strand;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dropped.swap(idle_);
      timer = std::move(timer_);
      strand = std::move(strand_);
      strand_ = {};
    }
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  void expire(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Connection>>& dropped) {
    while (!idle_.empty() && now - idle_.front().since >= limits_.idle_timeout) {
      dropped.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
    }
  }

  // On the strand: one wait at a time, for the oldest idle connection's end.
  void arm() {
    if (armed_) return;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty() || !timer_) return;
      at = idle_.front().since + limits_.idle_timeout;
    }
    armed_ = true;
    timer_->expires_at(at);
    timer_->async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->armed_ = false;
      if (ec) return;
      std::vector<std::unique_ptr<Connection>> dropped;
      {
        std::lock_guard lk(self->mu_);
        self->expire(std::chrono::steady_clock::now(), dropped);
      }
      dropped.clear();
      self->arm();
    }));
  }

  const PoolLimits limits_;
  std::shared_ptr<PoolSet> set_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
  bool closed_ = false;
  asio::any_io_executor strand_;
  std::unique_ptr<asio::steady_timer> timer_;  // used on the strand only
  bool armed_ = false;                         // on the strand only
};

void PoolShutdown::shutdown() {
  std::lock_guard lk(set_->mu);
  set_->shut = true;
  for (auto* pool : set_->pools) pool->close_all();
  set_->pools.clear();
}

// How an exchange on one connection ended, for the decision to send it again elsewhere.
enum class Failure {
  None,
  Writing,    // the request was not written whole, so the server cannot have taken it
  NoAnswer,   // written, then the connection closed or reset before any byte of an answer
  Other,
};

struct Outcome {
  Result result;
  Failure failure = Failure::None;
  bool reusable = false;  // the connection may carry another exchange
};

bool is_closed(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::ssl::error::stream_truncated;
}

// What the deadline of one exchange on a connection shares with the timer that enforces it.
struct ExchangeWatch {
  explicit ExchangeWatch(Connection* c) : conn(c) {}
  Connection* conn;
  bool done = false;   // the exchange ended; the connection may belong to the pool already
  bool fired = false;  // the deadline passed first and closed the connection
};

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// Name resolution cannot be interrupted (getaddrinfo runs to its end), so the exchange waits
// for its answer through a one-shot reply that it can abandon at the deadline.
struct ResolveDone {
  std::shared_ptr<tcp::resolver> resolver;  // kept alive until the answer arrives
  std::shared_ptr<rt::OneshotSender<Resolved>> reply;
  void operator()(error_code ec, tcp::resolver::results_type results) const {
    reply->send(Resolved{ec, std::move(results)});
  }
};

// Where one request goes: the origin, and the proxy on the way if any.
struct Route {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::optional<Proxy> proxy;
  std::string key;  // origin and proxy: connections are shared only within one key
};

class BeastTransport final : public api::HttpTransport, public std::enable_shared_from_this<BeastTransport> {
 public:
  BeastTransport(rt::Runtime& runtime, ProxyEnv proxy, std::size_t max_body, PoolLimits limits)
      : runtime_(runtime),
        ctx_(asio::ssl::context::tls_client),
        proxy_(std::move(proxy)),
        max_body_(max_body),
        pool_(std::make_shared<ConnectionPool>(runtime.io(), runtime.make_strand(), limits)) {}

  std::optional<std::string> init_tls(const std::optional<std::string>& extra_ca_file) {
    return configure_client_tls(ctx_.native_handle(), extra_ca_file);
  }

  asio::awaitable<Result> http_transport_send(api::ApiRequest request) override;

  asio::awaitable<Result> exchange(api::ApiRequest req, url::Url u);

  asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> connect(const Route& route,
                                                                                   std::chrono::steady_clock::time_point deadline,
                                                                                   const std::string& timeout_text);

  template <class Stream>
  asio::awaitable<Outcome> write_and_read(Stream& stream, const api::ApiRequest& req, const url::Url& u,
                                          bool absolute_target, const std::string& proxy_auth);
  asio::awaitable<Outcome> write_and_read_tls(TlsPipe& pipe, const api::ApiRequest& req, const url::Url& u);

  rt::Runtime& runtime_;
  asio::ssl::context ctx_;
  ProxyEnv proxy_;
  std::size_t max_body_;
  std::shared_ptr<ConnectionPool> pool_;
};

asio::awaitable<Result> guarded_exchange(std::shared_ptr<BeastTransport> self, api::ApiRequest req, url::Url u) {
  try {
    Result r = co_await self->exchange(std::move(req), std::move(u));
    co_return r;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<Result> BeastTransport::http_transport_send(api::ApiRequest request) {
  if (auto bad = check_headers(request.headers)) co_return std::unexpected(*bad);
  auto u = url::Url::parse(request.url);
  if (!u) co_return std::unexpected("invalid URL: " + u.error().text);
  if (u->scheme() != "http" && u->scheme() != "https")
    co_return std::unexpected("unsupported URL scheme: " + u->scheme());
  const auto method = api::method_text(request.method);
  const std::string where = u->origin().serialize() + u->path();  // no query: it may carry codes
  // The exchange runs on the caller's own strand (every task of the runtime has one) and
  // shares its cancellation. Spawning it onto another strand would route a cancellation
  // through Asio's deferred emit, which in this Boost reaches a handler the caller's next
  // operation has already replaced.
  auto task = guarded_exchange(shared_from_this(), std::move(request), std::move(*u));
  Result r = co_await std::move(task);
  if (r)
    log::debug(kTarget, "{} {} -> {} ({} bytes)", method, where, r->status, r->body.size());
  else
    log::debug(kTarget, "{} {} failed: {}", method, where, r.error());
  co_return r;
}

asio::awaitable<Result> BeastTransport::exchange(api::ApiRequest req, url::Url u) {
  Route route;
  route.tls = u.scheme() == "https";
  route.host = u.host();
  if (route.host.size() > 2 && route.host.front() == '[') route.host = route.host.substr(1, route.host.size() - 2);
  route.port = u.port_or_default().value_or(route.tls ? 443 : 80);
  const std::string timeout_text = "timed out after " + duration_text(req.timeout);

  auto proxy = choose_proxy(proxy_, u.scheme(), route.host, route.port);
  if (!proxy) co_return std::unexpected("proxy: " + proxy.error());
  route.proxy = std::move(*proxy);
  route.key = fmt::format("{}://{}:{}", u.scheme(), route.host, route.port);
  if (route.proxy)
    route.key += fmt::format(" via {}:{} {}", route.proxy->host, route.proxy->port, route.proxy->authorization);

  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  // (Arguments are named values: g++ 12 mishandles temporaries inside co_await expressions.)
  const bool absolute_target = route.proxy && !route.tls;
  const std::string proxy_auth = absolute_target ? route.proxy->authorization : std::string();

  for (bool first = true;; first = false) {
    std::unique_ptr<Connection> conn = first ? pool_->take(route.key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await connect(route, deadline, timeout_text);
      if (!made) co_return std::unexpected(made.error());
      conn = std::move(*made);
    }
    // One watch for the whole exchange: the stream's own deadline arms and cancels a timer
    // around every read and write, and a chunk goes out in some forty TLS records.
    conn->expires_never();
    auto watch = std::make_shared<ExchangeWatch>(conn.get());
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer timer(strand);
    timer.expires_at(deadline);
    timer.async_wait([watch](error_code ec) {
      // On the exchange's strand, so `done` is set before the connection is given up.
      if (ec || watch->done) return;
      watch->fired = true;
      watch->conn->close();
    });
    Outcome out;
    if (conn->secure)
      out = co_await write_and_read_tls(*conn->secure, req, u);
    else
      out = co_await write_and_read(*conn->plain, req, u, absolute_target, proxy_auth);
    watch->done = true;
    timer.cancel();
    if (watch->fired) co_return std::unexpected(timeout_text);
    if (out.result) {
      if (out.reusable) pool_->put(route.key, std::move(conn));
      co_return std::move(out.result);
    }
    // A kept connection the server closed just as it was taken: the request goes once more on
    // a fresh one, only when the server cannot have acted on it (not written whole) or acting
    // twice is harmless (GET and PUT are idempotent; a POST is never sent twice).
    const bool idempotent = req.method != api::ApiMethod::Post;
    if (reused && (out.failure == Failure::Writing || (out.failure == Failure::NoAnswer && idempotent))) {
      log::debug(kTarget, "a kept connection was closed by the server ({}); sending again on a new one",
                 out.result.error());
      continue;
    }
    co_return std::move(out.result);
  }
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> BeastTransport::connect(
    const Route& route, std::chrono::steady_clock::time_point deadline, const std::string& timeout_text) {
  auto ex = co_await asio::this_coro::executor;
  const auto& proxy = route.proxy;
  const std::string& host = route.host;
  const std::string connect_host = proxy ? proxy->host : host;
  const std::uint16_t connect_port = proxy ? proxy->port : route.port;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  error_code not_ip;
  auto literal = asio::ip::make_address(connect_host, not_ip);
  if (!not_ip) {
    endpoints.emplace_back(literal, connect_port);  // an address needs no resolver round trip
  } else {
    auto channel = rt::make_oneshot<Resolved>();
    auto reply = std::move(channel.first);
    auto answer = std::move(channel.second);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(connect_host, std::to_string(connect_port),
                            ResolveDone{resolver, std::make_shared<rt::OneshotSender<Resolved>>(std::move(reply))});
    auto waited = answer.receive();
    auto resolved = co_await rt::with_deadline(deadline, std::move(waited));
    if (!resolved) co_return std::unexpected(timeout_text);
    if (!*resolved) co_return std::unexpected(fmt::format("cannot resolve {}", connect_host));
    const error_code resolve_ec = (*resolved)->first;
    if (resolve_ec)
      co_return std::unexpected(fmt::format("cannot resolve {}: {}", connect_host, resolve_ec.message()));
    for (const auto& entry : (*resolved)->second) endpoints.push_back(entry.endpoint());
  }

  // Kept connections outlive the task that made them, so they belong to no task's strand;
  // each exchange's completions still run on its caller's strand.
  auto conn = std::make_unique<Connection>();
  conn->plain.emplace(runtime_.executor());
  auto& stream = *conn->plain;
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (ec)
    co_return std::unexpected(
        fmt::format("cannot connect to {}{}: {}", proxy ? "the proxy " : "", connect_host, ec.message()));
  // Requests are written in pieces (header, body, TLS records); waiting for ACKs between them
  // would cost a delayed-ACK period per exchange.
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (proxy && route.tls) {
    // A tunnel through the proxy; the TLS session then runs end to end.
    std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(route.port);
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!proxy->authorization.empty()) connect.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(stream, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
    if (ec) co_return std::unexpected("proxy: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body
    co_await http::async_read_header(stream, buf, answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
    if (ec) co_return std::unexpected("proxy: " + ec.message());
    auto status = answer.get().result_int();
    if (status < 200 || status > 299) co_return std::unexpected(fmt::format("proxy refused the tunnel: HTTP {}", status));
  }
  if (!route.tls) co_return conn;

  conn->secure = std::make_unique<TlsPipe>(conn->plain->release_socket());
  conn->plain.reset();
  auto& secured = *conn->secure;
  if (!secured.init(ctx_.native_handle()))
    co_return std::unexpected(fmt::format("TLS handshake with {}: {}", host, openssl_error_text()));
  SSL* ssl = secured.native_handle();
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
  {
    // The handshake's share of the deadline: the socket is closed when it passes.
    auto watch = std::make_shared<ExchangeWatch>(conn.get());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    timer.async_wait([watch](error_code wait_ec) {
      if (wait_ec || watch->done) return;
      watch->fired = true;
      watch->conn->close();
    });
    for (;;) {
      const error_code step = secured.handshake_step();
      // Whatever the step wrote (a flight of the handshake, or the alert of a failure) goes out.
      auto flushed = secured.flush();
      const error_code sent = co_await std::move(flushed);
      if (step && step != asio::error::would_block) {
        ec = step;
        break;
      }
      ec = sent;
      if (ec || !step) break;
      // Writes go to memory, so only a read can be what it waits for.
      auto readable = secured.wait_readable();
      ec = co_await std::move(readable);
      if (ec) break;
    }
    watch->done = true;
    timer.cancel();
    if (watch->fired) co_return std::unexpected(timeout_text);
  }
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return std::unexpected(fmt::format("TLS handshake with {}: certificate verify failed: {}", host,
                                            X509_verify_cert_error_string(verify)));
    co_return std::unexpected(fmt::format("TLS handshake with {}: {}", host, ec.message()));
  }
  co_return conn;
}

http::request<http::span_body<const char>> request_message(const api::ApiRequest& req, const url::Url& u,
                                                          bool absolute_target, const std::string& proxy_auth) {
  // The body is sent from the caller's bytes: a chunk is most of a megabyte, and a resend on a
  // fresh connection needs it again.
  http::request<http::span_body<const char>> msg;
  switch (req.method) {
    case api::ApiMethod::Get: msg.method(http::verb::get); break;
    case api::ApiMethod::Post: msg.method(http::verb::post); break;
    case api::ApiMethod::Put: msg.method(http::verb::put); break;
  }
  if (absolute_target) {
    url::Url without_fragment = u;
    without_fragment.set_fragment(std::nullopt);
    msg.target(without_fragment.href());
  } else {
    msg.target(u.request_target());
  }
  msg.version(11);
  bool caller_host = false;
  for (const auto& [name, value] : req.headers) caller_host = caller_host || text::ascii_iequals(name, "host");
  if (!caller_host) {
    std::string host_header = u.host();
    if (u.port()) host_header += ":" + std::to_string(*u.port());
    msg.set(http::field::host, host_header);
  }
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (!proxy_auth.empty()) msg.set(http::field::proxy_authorization, proxy_auth);
  const std::string_view body = req.body_bytes();
  msg.body() = beast::span<const char>(body.data(), body.size());
  if (!body.empty() || req.method != api::ApiMethod::Get) msg.prepare_payload();
  return msg;
}

Outcome write_failure(const error_code& ec, const std::string& timeout_text) {
  if (ec == beast::error::timeout) return Outcome{std::unexpected(timeout_text), Failure::Other};
  return Outcome{std::unexpected("sending the request: " + ec.message()), is_closed(ec) ? Failure::Writing : Failure::Other};
}

// The outcome of reading an answer into `parser`, which ended with `ec`.
Outcome read_outcome(error_code ec, http::response_parser<http::string_body>& parser, const beast::flat_buffer& buf,
                     bool answered, const std::string& timeout_text, std::size_t max_body) {
  auto fail = [](std::string text, Failure f = Failure::Other) { return Outcome{std::unexpected(std::move(text)), f}; };
  if (ec == asio::ssl::error::stream_truncated && parser.is_done()) ec = {};
  if (ec == beast::error::timeout) return fail(timeout_text);
  if (ec == http::error::body_limit) return fail("the response body exceeds " + size_text(max_body));
  if (is_closed(ec))
    return fail("the connection closed before the response was complete", answered ? Failure::Other : Failure::NoAnswer);
  if (ec) return fail("reading the response: " + ec.message());

  auto& res = parser.get();
  Outcome out;
  // Kept for another exchange only when the answer ended by its own length, asked for no
  // close, and left nothing unread behind it.
  out.reusable = parser.keep_alive() && !parser.need_eof() && res.result_int() != 101 && buf.size() == 0;
  api::HttpResponse answer;
  answer.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = std::move(res.body());
  out.result = std::move(answer);
  return out;
}

template <class Stream>
asio::awaitable<Outcome> BeastTransport::write_and_read(Stream& stream, const api::ApiRequest& req, const url::Url& u,
                                                        bool absolute_target, const std::string& proxy_auth) {
  const std::string timeout_text = "timed out after " + duration_text(req.timeout);
  auto msg = request_message(req, u, absolute_target, proxy_auth);
  error_code ec;
  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return write_failure(ec, timeout_text);

  beast::flat_buffer buf;
  // Interim answers (100 Continue, 103 Early Hints, …) come before the real one and are passed
  // over; 101 would end HTTP on this connection and counts as final. The deadline bounds how
  // many a peer can send.
  std::optional<http::response_parser<http::string_body>> reading;
  bool answered = false;  // some byte of an answer arrived
  for (;;) {
    reading.emplace();
    reading->body_limit(max_body_);
    reading->header_limit(64 * 1024);
    co_await http::async_read_header(stream, buf, *reading, asio::redirect_error(asio::use_awaitable, ec));
    answered = answered || reading->got_some() || buf.size() > 0;
    if (ec) break;
    const unsigned status = reading->get().result_int();
    if (status / 100 == 1 && status != 101) continue;
    if (!reading->is_done())
      co_await http::async_read(stream, buf, *reading, asio::redirect_error(asio::use_awaitable, ec));
    break;
  }
  co_return read_outcome(ec, *reading, buf, answered, timeout_text, max_body_);
}

// The same over TLS: Beast's synchronous reads and writes, waiting on the socket between.
asio::awaitable<Outcome> BeastTransport::write_and_read_tls(TlsPipe& pipe, const api::ApiRequest& req,
                                                            const url::Url& u) {
  const std::string timeout_text = "timed out after " + duration_text(req.timeout);
  auto msg = request_message(req, u, false, std::string());
  error_code ec;
  {
    http::serializer<true, http::span_body<const char>> sr{msg};
    for (;;) {
      http::write(pipe, sr, ec);
      const bool more = ec == asio::error::would_block;
      if (ec && !more) break;
      auto flushed = pipe.flush();
      ec = co_await std::move(flushed);
      if (ec || !more) break;
    }
  }
  if (ec) co_return write_failure(ec, timeout_text);

  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> reading;
  bool answered = false;
  // Reads until `done` says the parser has what it waits for, waiting whenever the socket has
  // nothing yet.
  auto read_until = [&](bool whole) -> asio::awaitable<error_code> {
    error_code rec;
    for (;;) {
      if (whole)
        http::read(pipe, buf, *reading, rec);
      else
        http::read_header(pipe, buf, *reading, rec);
      if (rec != asio::error::would_block) co_return rec;
      // (A read may have written, e.g. to answer a key update.)
      auto flushed = pipe.flush();
      rec = co_await std::move(flushed);
      if (rec) co_return rec;
      auto readable = pipe.wait_readable();
      rec = co_await std::move(readable);
      if (rec) co_return rec;
    }
  };
  for (;;) {
    reading.emplace();
    reading->body_limit(max_body_);
    reading->header_limit(64 * 1024);
    auto header = read_until(false);
    ec = co_await std::move(header);
    answered = answered || reading->got_some() || buf.size() > 0;
    if (ec) break;
    const unsigned status = reading->get().result_int();
    if (status / 100 == 1 && status != 101) continue;
    if (!reading->is_done()) {
      auto rest = read_until(true);
      ec = co_await std::move(rest);
    }
    break;
  }
  co_return read_outcome(ec, *reading, buf, answered, timeout_text, max_body_);
}

const char* control_name(unsigned char c) {
  switch (c) {
    case 0x00: return " (NUL)";
    case 0x0A: return " (LF)";
    case 0x0D: return " (CR)";
    case 0x7F: return " (DEL)";
    default: return "";
  }
}

}  // namespace

std::optional<std::string> check_headers(const api::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return std::string("invalid header name");
    for (char c : name)
      if (!is_tchar(c)) return std::string("invalid header name");
    // Every control character but tab: CR, LF and NUL would split or cut the header, and the
    // others are refused by peers or read differently by each.
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return fmt::format("the value of header {} contains the control character 0x{:02X}{}", name, static_cast<unsigned>(c),
                           control_name(c));
    }
  }
  return std::nullopt;
}

std::optional<std::string> trust_system_certificates(ssl_ctx_st* ctx, const std::optional<std::string>& extra_ca_file) {
  X509_STORE* system = system_store();
  if (!system) return "cannot load the system certificates: " + openssl_error_text();
  if (!extra_ca_file) {
    SSL_CTX_set1_cert_store(ctx, system);
    X509_STORE_free(system);
    return std::nullopt;
  }
  // The extra file is this client's alone: a store of its own, holding the shared system
  // certificates by reference and looking in the system folder as the shared one does.
  X509_STORE* own = X509_STORE_new();
  if (!own) {
    X509_STORE_free(system);
    return "cannot load the system certificates: " + openssl_error_text();
  }
  X509_STORE_lock(system);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_STORE_add_cert(own, cert);
  X509_STORE_unlock(system);
  X509_STORE_free(system);
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(own, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx, own);  // the context owns it now
  if (X509_STORE_load_file(own, extra_ca_file->c_str()) != 1)
    return "cannot load the certificate file " + *extra_ca_file + ": " + openssl_error_text();
  return std::nullopt;
}

std::optional<std::string> configure_client_tls(ssl_ctx_st* ctx, const std::optional<std::string>& extra_ca_file) {
  if (auto err = trust_system_certificates(ctx, extra_ca_file)) return err;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return std::nullopt;
}

std::size_t system_certificate_loads() { return g_system_store_loads.load(); }

std::expected<std::shared_ptr<api::HttpTransport>, std::string> make_beast_transport(rt::Runtime& runtime,
                                                                                     TransportOptions options) {
  auto proxy = options.proxy ? std::move(*options.proxy) : ProxyEnv::from_environment();
  PoolLimits limits{options.idle_per_origin, options.idle_total, options.idle_timeout};
  auto t = std::make_shared<BeastTransport>(runtime, std::move(proxy), options.max_body, limits);
  if (auto err = t->init_tls(options.extra_ca_file)) return std::unexpected(*err);
  return std::shared_ptr<api::HttpTransport>(std::move(t));
}

}  // namespace vornu::net
