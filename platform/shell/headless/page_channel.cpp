/*
 * Lets a page in an ordinary browser call the program and receive its messages over loopback HTTP.
 * An acceptor thread gives each connection a detached thread, which reads requests and routes them
 * to a preflight, a call, an event stream or the driver's window query. A call passes through
 * hooks.invoke and blocks its thread until the answer arrives or the channel stops. Messages going
 * the other way are queued per stream by send and drained by the connection reading that stream.
 * One mutex guards tokens, streams and live sockets, and one condition variable wakes the stream
 * readers and the shutdown. A window's script carries the token that ties its calls to the
 * window's label, so it must be fetched before the page can call.
 */
#include "platform/shell/headless/page_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/random.hpp"
#include "platform/shell/headless/loopback_listener.hpp"
#include "core/runtime/thread.hpp"
#include "platform/shell/dispatch.hpp"

namespace vornu::shell::headless {
namespace {

constexpr std::string_view kTarget = "vornu::shell";
constexpr std::size_t kMaxHead = 16 * 1024;
// A declared Content-Length above 1048576 makes read_request give up before it reads more of the
// body.
constexpr std::size_t kMaxBody = 1024 * 1024;
// Each connection holds a thread, so this bounds the threads too; a further client is closed
// without a reply.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxStreams = 256;
// Past this a document that is not reading loses its oldest messages; the page bridge reads a
// caption gap from the history.
constexpr std::size_t kMaxHeld = 4096;

// The page side. Placeholders are JSON string literals.
constexpr std::string_view kShellScript = R"JS((function () {
  "use strict";
  if (window.__VORNU_IPC__ !== undefined) return;
  // A frame is another document inside the page, often of another origin: the window's calls
  // are its top document's alone. A frame never gets this run's token (its own scripts could
  // read it off a replaced fetch or EventSource), so its calls never leave it.
  if (window.top !== window) {
    Object.defineProperty(window, "__VORNU_IPC__", {
      value: Object.freeze({
        invoke: function (command) { return Promise.reject("Command " + String(command) + " not allowed by ACL"); },
        transformCallback: function () { return 0; },
      }),
      writable: false,
      configurable: false,
    });
    return;
  }
  var BASE = __VORNU_CHANNEL__;
  var TOKEN = __VORNU_TOKEN__;
  var TO_IPC = "__VORNU_TO_IPC__";
  function randomId() {
    var b = new Uint32Array(4);
    crypto.getRandomValues(b);
    return Array.prototype.map.call(b, function (x) { return x.toString(16); }).join("-");
  }
  var stream = randomId();
  var callbacks = new Map();
  var source = null;
  function listen() {
    if (source) return;
    source = new EventSource(BASE + "/events?token=" + encodeURIComponent(TOKEN) + "&stream=" + encodeURIComponent(stream));
    source.onmessage = function (e) {
      var m;
      try { m = JSON.parse(e.data); } catch (x) { return; }
      var fn = m && callbacks.get(m.id);
      if (fn) fn(m.message);
    };
  }
  function transformCallback(fn) {
    var b = new Uint32Array(1);
    var id;
    do { crypto.getRandomValues(b); id = b[0]; } while (id === 0 || callbacks.has(id));
    callbacks.set(id, fn);
    listen();
    return id;
  }
  function replacer(_key, v) {
    return v !== null && typeof v === "object" && typeof v[TO_IPC] === "function" ? v[TO_IPC]() : v;
  }
  function invoke(command, args) {
    var body;
    try {
      body = JSON.stringify({ command: String(command), args: args === undefined ? {} : args, page: location.href, top: true, stream: stream }, replacer);
    } catch (e) {
      return Promise.reject(e);
    }
    return fetch(BASE + "/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Vornu-Token": TOKEN },
      body: body,
      credentials: "omit",
      cache: "no-store",
    }).then(function (r) {
      if (!r.ok) throw new Error("the program refused the call");
      return r.json();
    }).then(function (o) {
      if (o.ok) return o.value;
      throw o.error;
    });
  }
  Object.defineProperty(window, "__VORNU_IPC__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Throws when the random source fails: start turns that into its error result, while script_for
// lets it reach its caller.
std::string random_token() {
  auto token = secure_random_hex(16);
  if (!token) throw std::runtime_error("no random source for the page channel's token");
  return *token;
}

// Compares without an early exit, so the time taken tells nothing of the token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects every differing bit, so it stays 0 only when all byte pairs match; 'a' against 'b'
  // leaves 3, and later equal bytes cannot clear it.
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the caller's buffer, valid only as long as that buffer; a string of blanks
// alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "%2F" gives 2 * 16 + 15 = 47, a slash, and '+' gives a space. A '%' not
// followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Returns the first match, decoded. The key is compared undecoded, and a missing key and an empty
// value both give an empty string, which the callers refuse or fail to look up.
std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == pair.npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == query.npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  // An absent header and an empty one look the same here; has tells them apart, which the window
  // query needs for Origin.
  std::string header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(std::string_view name) const { return headers.contains(std::string(name)); }
};

bool send_all(int fd, std::string_view data);

// Sends a refusal; the connection ends after it.
bool last(int fd, std::string_view data) {
  // The result of the send is ignored because the caller ends the connection either way.
  send_all(fd, data);
  return false;
}

// Returns false once the peer is gone or the send timeout set in serve runs out; part of the data
// may have left by then.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request in two stages, the head up to its blank line and then the body by
// Content-Length. Nothing means a malformed or too large request, a timeout or a closed peer;
// serve does not distinguish them.
std::optional<Request> read_request(int fd) {
  std::string buf;
  char chunk[4096];
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by up to one chunk of 4096 bytes.
    if (buf.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request r;
  std::string_view head = std::string_view(buf).substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
  if (sp2 == line.npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != target.npos) r.query = std::string(target.substr(q + 1));
  // A head made of the request line alone has no line break, and then there are no headers to
  // parse.
  std::string_view rest = line_end == head.npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    auto colon = h.find(':');
    // emplace leaves an existing entry alone, so a repeated header keeps its first value. A line
    // without a colon is skipped.
    if (colon != h.npos) r.headers.emplace(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    if (e == rest.npos) break;
    rest.remove_prefix(e + 2);
  }
  std::size_t length = 0;
  if (auto cl = r.header("content-length"); !cl.empty()) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(cl.c_str(), &end, 10);
    // Text after the digits, as in "12x", leaves end short of the terminator and refuses the
    // request.
    if (*end != '\0' || v > kMaxBody) return std::nullopt;
    length = static_cast<std::size_t>(v);
  }
  // The last read of the head may already have brought some or all of the body, so the loop below
  // fetches only the rest.
  r.body = buf.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    r.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes past the declared length are dropped, and nothing is carried to the next read_request; a
  // client must wait for the reply before it sends another request on the same connection.
  r.body.resize(length);
  return r;
}

std::string status_line(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    default: return fmt::format("{} Error", status);
  }
}

// Whether this connection's thread may keep it for the client's next call (calls and their
// preflights; a browser's fetch would otherwise pay a new connection each time).
thread_local bool keep_connection = false;

// Each entry in extra_headers must end with its own CRLF, as those from cors do, or it would run
// into the next header.
std::string response(int status, std::string_view extra_headers, std::string_view content_type = {},
                     std::string_view body = {}) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nCache-Control: no-store\r\n", status_line(status));
  out += extra_headers;
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  // Errors close the connection even when the client asked to keep it: a 403 says "close" with
  // keep_connection set, while a 204 says "keep-alive". The callers must end the connection to
  // match.
  out += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", body.size(),
                     keep_connection && status < 400 ? "keep-alive" : "close");
  out += body;
  return out;
}

// A page's origin as the browser reports it: a tuple origin of the web, never "null".
std::optional<url::Origin> page_origin(const Request& r) {
  std::string text = r.header("origin");
  if (text.empty() || text == "null") return std::nullopt;
  auto u = url::Url::parse(text);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return std::nullopt;
  auto o = u->origin();
  // The header must equal the serialized origin exactly, so an address with a path or other extra
  // text is refused, not cut down to its origin.
  if (o.opaque || o.serialize() != text) return std::nullopt;
  return o;
}

// The reply names the one origin that asked, so Vary tells caches that it differs by origin.
std::string cors(const url::Origin& o) {
  return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", o.serialize());
}

}  // namespace

// Held by shared pointer because connection threads are detached and may outlast the server
// object; the descriptors close when the last holder lets go. The mutex m guards stopping, tokens,
// streams, clock and live, while the other fields are set in start before the acceptor runs.
struct PageChannelServer::Impl : std::enable_shared_from_this<Impl> {
  struct Stream {
    std::deque<std::string> held;
    std::uint64_t reader = 0;  // the connection reading it, 0 for none
    // The clock value at the last use; the lowest one marks the stream to evict first.
    std::uint64_t touched = 0;
  };

  Hooks hooks;
  int fd = -1;
  int stop[2] = {-1, -1};
  std::uint16_t port = 0;
  // The driver's secret for the window query, separate from the tokens that pages hold.
  std::string control;
  std::thread acceptor;

  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::string, std::less<>> tokens;  // label -> token
  std::map<std::string, Stream, std::less<>> streams;
  // A counter, not a time. It orders stream use and also numbers the readers; it is raised before
  // each use, so no reader gets 0, which means none.
  std::uint64_t clock = 0;
  std::set<int> live;

  ~Impl() {
    for (int f : {fd, stop[0], stop[1]})
      if (f >= 0) ::close(f);
  }

  // The order matters: the acceptor is woken and joined first, so no new socket can enter live
  // after the walk below. If connections are still open after five seconds it returns anyway, and
  // their threads keep Impl alive.
  void shut() {
    if (stop[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(stop[1], &c, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    std::unique_lock lock(m);
    stopping = true;
    // Only shuts the sockets down, which makes blocked reads and writes return; each connection's
    // own thread does the closing.
    for (int c : live) ::shutdown(c, SHUT_RDWR);
    cv.notify_all();
    // Connections end as their sockets do; an invoke still running answers into nothing.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return live.empty(); });
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before accepting, so a stop request wins over a client that is waiting at the same
      // moment.
      if (fds[1].revents) return;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(m);
        if (live.size() >= kMaxConnections) {
          ::close(c);
          continue;
        }
        live.insert(c);
      }
      // The thread's own reference, which keeps the mutex and the live set valid until its last
      // statement.
      auto self = shared_from_this();
      std::thread([self, c] {
        try {
          self->serve(c);
        } catch (const std::exception& e) {
          log::warn(kTarget, "a page channel connection failed: {}", e.what());
        } catch (...) {
        }
        // Erasing and closing happen under one lock. Otherwise the kernel could reuse the number
        // for a new client while live still held the old entry.
        std::lock_guard lock(self->m);
        self->live.erase(c);
        ::close(c);
        self->cv.notify_all();
      }).detach();
    }
  }

  // The token alone decides which window a call belongs to; the page never states a label.
  std::optional<std::string> label_of(std::string_view token) {
    std::lock_guard lock(m);
    for (const auto& [label, t] : tokens)
      if (same_secret(t, token)) return label;
    return std::nullopt;
  }

  void serve(int c) {
    // A silent or stalled client would otherwise hold its thread and its place in live without
    // end.
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (bool first = true;; first = false) {
      keep_connection = false;
      auto r = read_request(c);
      if (!r) {
        // Only a first request that cannot be read gets a 400. On a kept connection the same
        // result is usually the client leaving or idling, so it ends without a reply.
        if (first) send_all(c, response(400, {}));
        return;
      }
      bool call = r->path == "/invoke" && (r->method == "OPTIONS" || r->method == "POST");
      if (!call) {
        if (r->path == "/events" && r->method == "GET") return events(c, *r);
        if (r->path == "/window" && r->method == "GET") return window(c, *r);
        return (void)send_all(c, response(404, {}));
      }
      // A missing header counts as keep-alive, the default in HTTP/1.1. It is set before the
      // handlers run because response reads it to write the Connection header.
      keep_connection = lower(r->header("connection")) != "close";
      bool kept = r->method == "OPTIONS" ? preflight(c, *r) : invoke(c, *r);
      if (!kept || !keep_connection) return;
      {
        std::lock_guard lock(m);
        if (stopping) return;
      }
      // An idle kept connection is let go soon: each holds a thread.
      timeval idle{5, 0};
      // Replaces the 30 second receive timeout for all later reads on this connection, not just
      // the wait for the next request; the send timeout stays.
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    }
  }

  // Any page of the web may ask; what it may call is the ACL's to say, as for a webview's
  // messages. Only the run's token lets the call through.
  bool preflight(int c, const Request& r) {
    // Only the origin can be checked here: a browser's preflight names the token header but does
    // not carry its value.
    auto o = page_origin(r);
    if (!o) return last(c, response(403, {}));
    return send_all(c, response(204, cors(*o) + "Access-Control-Allow-Methods: POST\r\n"
                                        "Access-Control-Allow-Headers: content-type, x-vornu-token\r\n"
                                        "Access-Control-Allow-Private-Network: true\r\n"
                                        "Access-Control-Max-Age: 600\r\n"));
  }

  // Checks the origin, the token, the shape of the body and the page's address in that order, then
  // hands the call to the hook and waits. Returns whether the connection may serve another
  // request.
  bool invoke(int c, const Request& r) {
    auto o = page_origin(r);
    if (!o) {
      log::warn(kTarget, "a page channel call without a page origin was refused");
      return last(c, response(403, {}));
    }
    auto label = label_of(r.header("x-vornu-token"));
    if (!label) {
      log::warn(kTarget, "a page channel call without this run's token was refused");
      return last(c, response(403, cors(*o)));
    }
    auto body = json::parse(r.body);
    const json::Value* command = body && body->is_object() ? body->find_last("command") : nullptr;
    const json::Value* page = body && body->is_object() ? body->find_last("page") : nullptr;
    const json::Value* stream = body && body->is_object() ? body->find_last("stream") : nullptr;
    const json::Value* args = body && body->is_object() ? body->find_last("args") : nullptr;
    // args may be missing and then becomes an empty object below; the other three must be strings,
    // with the stream's name 1 to 128 bytes long.
    if (!command || !command->is_string() || !page || !page->is_string() || !stream || !stream->is_string() ||
        stream->as_string().empty() || stream->as_string().size() > 128)
      return last(c, response(400, cors(*o)));
    auto address = url::Url::parse(page->as_string());
    // The page names its address, but only one on the origin the browser vouches for.
    if (!address || address->origin().serialize() != o->serialize()) {
      log::warn(kTarget, "a page channel call from a page not on its request's origin was refused");
      return last(c, response(403, cors(*o)));
    }
    // Only the window's top document moves its address and reaches its commands; a call from
    // anything else is refused before the window is looked at.
    const json::Value* top = body->find_last("top");
    // Refused with status 200 and ok false, so the script rejects with the ACL's text and not with
    // its general error for a failed request.
    if (!top || !top->is_bool() || !top->as_bool()) {
      json::Object out;
      out.push_back({"ok", json::Value(false)});
      out.push_back({"error", json::Value(not_allowed_text(command->as_string()))});
      return send_all(c, response(200, cors(*o), "application/json",
                                  json::write(json::Value(std::move(out)), json::Layout::Compact)));
    }
    // Creates the stream or marks it as recently used, so that it is not the first to be evicted
    // while the command sends messages to it.
    touch(stream->as_string());
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      std::optional<PageAnswer> answer;
    };
    // Shared with the callback, which may still run after this function has left because the
    // channel stopped.
    auto wait = std::make_shared<Wait>();
    PageCall call{*label, *address, command->as_string(), args ? *args : json::Value(json::Object{}),
                  stream->as_string()};
    // The callback may come from another thread or before this call returns. Only its first answer
    // counts, and the weak reference keeps an unanswered call from holding the channel alive.
    hooks.invoke(std::move(call), [wait, self = weak_from_this()](PageAnswer a) {
      {
        std::lock_guard lock(wait->m);
        if (wait->answer) return;
        wait->answer = std::move(a);
      }
      wait->cv.notify_all();
      if (auto s = self.lock()) s->cv.notify_all();
    });
    // A command may wait on the user (a consent page); the wait ends with its answer or the
    // channel's end.
    std::optional<PageAnswer> answer;
    for (;;) {
      {
        std::unique_lock lock(wait->m);
        // The stop flag belongs to another mutex and does not wake this wait, so it is polled: a
        // stop is noticed after about 200 milliseconds.
        if (wait->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->answer.has_value(); })) {
          answer = std::move(wait->answer);
          break;
        }
      }
      std::lock_guard lock(m);
      if (stopping) return false;
    }
    json::Object out;
    out.push_back({"ok", json::Value(answer->resolved)});
    if (answer->resolved) out.push_back({"value", std::move(answer->value)});
    else out.push_back({"error", json::Value(answer->rejection)});
    return send_all(c, response(200, cors(*o), "application/json",
                                json::write(json::Value(std::move(out)), json::Layout::Compact)));
  }

  void touch(const std::string& id) {
    std::lock_guard lock(m);
    touch_locked(id);
  }

  // The caller must hold m, and may use the returned reference only while holding it, since a
  // later call can evict the stream.
  Stream& touch_locked(const std::string& id) {
    auto it = streams.find(id);
    if (it == streams.end()) {
      // Makes room by dropping the least recently used stream that has no reader, along with its
      // held messages. With at most 64 connections reading, at least 192 of the 256 are
      // candidates.
      if (streams.size() >= kMaxStreams) {
        auto oldest = streams.end();
        for (auto s = streams.begin(); s != streams.end(); ++s)
          if (s->second.reader == 0 && (oldest == streams.end() || s->second.touched < oldest->second.touched)) oldest = s;
        if (oldest != streams.end()) streams.erase(oldest);
      }
      it = streams.emplace(id, Stream{}).first;
    }
    it->second.touched = ++clock;
    return it->second;
  }

  // Runs for as long as the document listens, taking the held messages in batches and writing them
  // as server-sent events. It ends on a failed write, a stop, an evicted stream or a newer reader.
  void events(int c, const Request& r) {
    auto o = page_origin(r);
    if (!o) return (void)send_all(c, response(403, {}));
    // The token comes in the query because a browser's EventSource cannot set request headers.
    if (!label_of(query_value(r.query, "token"))) {
      log::warn(kTarget, "a page channel stream without this run's token was refused");
      return (void)send_all(c, response(403, cors(*o)));
    }
    std::string id = query_value(r.query, "stream");
    if (id.empty() || id.size() > 128) return (void)send_all(c, response(400, cors(*o)));
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n{}Connection: close\r\n\r\n"
        ": open\n\n",
        cors(*o));
    // A document's reconnection takes over from a connection not yet seen to be gone.
    std::uint64_t me = 0;
    {
      std::lock_guard lock(m);
      auto& s = touch_locked(id);
      // Taking the reader's place retires the previous one. With the clock at 6, the touch stores
      // 7 and this reader becomes 8; an older connection numbered 3 no longer matches and leaves.
      me = s.reader = ++clock;
    }
    // Wakes the replaced reader at once, so it does not sit out its wait.
    cv.notify_all();
    bool ok = send_all(c, head);
    auto last_write = std::chrono::steady_clock::now();
    while (ok) {
      std::deque<std::string> batch;
      {
        std::unique_lock lock(m);
        // The one second limit brings the loop round without messages too, so that the idle check
        // below gets its turn.
        cv.wait_for(lock, std::chrono::seconds(1), [&] {
          auto it = streams.find(id);
          return stopping || it == streams.end() || it->second.reader != me || !it->second.held.empty();
        });
        auto it = streams.find(id);
        if (stopping || it == streams.end() || it->second.reader != me) break;
        // Empties the queue under the lock but writes after releasing it, so a slow browser does
        // not hold up send or other connections.
        batch.swap(it->second.held);
      }
      std::string out;
      // One data line per message is enough because compact JSON has no raw line breaks; a blank
      // line ends each event.
      for (auto& e : batch) out += fmt::format("data: {}\n\n", e);
      // A comment now and then finds a document that has gone.
      if (out.empty() && std::chrono::steady_clock::now() - last_write > std::chrono::seconds(10)) out = ": -\n\n";
      if (out.empty()) continue;
      ok = send_all(c, out);
      last_write = std::chrono::steady_clock::now();
      if (!ok) {
        // Put back what did not go, for the document's next connection.
        std::lock_guard lock(m);
        // Walks the batch backwards to keep the order: with a, b in the batch and c newly held, b
        // then a go to the front, giving a, b, c.
        if (auto it = streams.find(id); it != streams.end())
          for (auto e = batch.rbegin(); e != batch.rend(); ++e) it->second.held.push_front(std::move(*e));
      }
    }
    std::lock_guard lock(m);
    // Clears the mark only if it is still this connection's own; a successor's number must stay,
    // or its stream would look unread and could be evicted.
    if (auto it = streams.find(id); it != streams.end() && it->second.reader == me) it->second.reader = 0;
  }

  // The driver's view of a window; never for a page (a page's request carries an Origin).
  void window(int c, const Request& r) {
    if (r.has("origin") || !same_secret(r.header("x-vornu-control"), control))
      return (void)send_all(c, response(403, {}));
    std::string label = query_value(r.query, "label");
    auto state = hooks.window ? hooks.window(label) : std::nullopt;
    if (!state || !state->is_object()) return (void)send_all(c, response(404, {}));
    // This is how a driver obtains the script to inject, with the window's token already inside.
    state->as_object().push_back({"shellScript", json::Value(script_for(label))});
    send_all(c, response(200, {}, "application/json", json::write(*state, json::Layout::Compact)));
  }

  // A label's token is made on first request and then kept, so a reloaded page and the driver get
  // the same one.
  std::string script_for(std::string_view label) {
    std::string token;
    {
      std::lock_guard lock(m);
      auto it = tokens.find(label);
      if (it == tokens.end()) it = tokens.emplace(std::string(label), random_token()).first;
      token = it->second;
    }
    std::string out(kShellScript);
    // Replaces the first occurrence only, so each mark must be present in the script. Writing the
    // value as JSON supplies the quotes and escapes that make it a string literal.
    auto put = [&out](std::string_view mark, const std::string& value) {
      auto at = out.find(mark);
      out.replace(at, mark.size(), json::write(json::Value(value), json::Layout::Compact));
    };
    put("__VORNU_CHANNEL__", std::string(page_channel_origin));
    put("__VORNU_TOKEN__", token);
    return out;
  }

  // Creates the stream if it is new, so messages sent before the document has connected wait for
  // it. The text is built before the lock is taken to keep the lock short.
  void send(const std::string& stream, std::uint32_t id, json::Value message) {
    json::Object o;
    o.push_back({"id", json::Value(id)});
    o.push_back({"message", std::move(message)});
    std::string text = json::write(json::Value(std::move(o)), json::Layout::Compact);
    std::lock_guard lock(m);
    auto& s = touch_locked(stream);
    s.held.push_back(std::move(text));
    // The 4097th message pushes out the first, so a document that returns late finds the newest
    // ones.
    if (s.held.size() > kMaxHeld) s.held.pop_front();
    cv.notify_all();
  }
};

// Each step that fails returns its error, and Impl's destructor closes whatever descriptors were
// already stored. The acceptor starts last, when every field it reads is set.
std::expected<std::unique_ptr<PageChannelServer>, std::string> PageChannelServer::start(Hooks hooks,
                                                                                        std::uint16_t port) {
  auto impl = std::make_shared<Impl>();
  impl->hooks = std::move(hooks);
  try {
    impl->control = random_token();
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  auto listener = listen_on_loopback(port, 32, "the page channel");
  if (!listener) return std::unexpected(listener.error());
  impl->fd = listener->fd;
  impl->port = listener->port;
  if (::pipe2(impl->stop, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  std::unique_ptr<PageChannelServer> s(new PageChannelServer());
  s->impl_ = impl;
  // A raw pointer is enough because shut joins the acceptor before the server gives up its
  // reference.
  Impl* raw = impl.get();
  impl->acceptor = rt::spawn_thread("vornu-page-channel", [raw] { raw->loop(); });
  return s;
}

// Blocks until the acceptor has ended, and up to five more seconds for open connections.
PageChannelServer::~PageChannelServer() {
  if (impl_) impl_->shut();
}

std::uint16_t PageChannelServer::port() const { return impl_->port; }
const std::string& PageChannelServer::control_token() const { return impl_->control; }
std::string PageChannelServer::shell_script(std::string_view label) { return impl_->script_for(label); }
void PageChannelServer::send(const std::string& stream, std::uint32_t id, json::Value message) {
  impl_->send(stream, id, std::move(message));
}

}  // namespace vornu::shell::headless
