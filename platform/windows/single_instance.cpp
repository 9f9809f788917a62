/*
 * Start-up tries the mutex without waiting. The process that gets it makes the pipe, publishes the
 * pipe's name in a shared block and starts a listener thread; a process that does not get it reads
 * the block and sends its message, trying the mutex again between attempts until a deadline. The
 * listener serves one connection at a time, passes the message to the receiver and holds the
 * connection until the receipt settles. The receipt's state is shared with the receiver's side, so
 * its outcome is atomic. Tear-down runs in reverse: listener, block, then mutex.
 */
#include "platform/windows/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/random.hpp"
#include "core/runtime/thread.hpp"
#include "core/system/utf8_path.hpp"
#include "core/system/windows/wide_text.hpp"

namespace vornu::platform::windows {

using system::narrow;
using system::widen;

// Shared by the receipt, which settles it, and the listener, which waits on it; the shared
// pointers keep the event open until both are done.
struct HandOverReceipt::State {
  std::string id;
  std::atomic<int> outcome{0};  // 0 open, 1 taken, 2 let go
  // Manual reset, so it stays signalled: a receiver that settles before the listener starts to
  // wait is still noticed.
  HANDLE settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~State() {
    if (settled) CloseHandle(settled);
  }
  // The first call wins, because the exchange succeeds from 0 alone. After taken() has stored 1,
  // the receipt's destructor calls settle(2), finds 1 and changes nothing.
  void settle(int to) {
    int open = 0;
    if (outcome.compare_exchange_strong(open, to)) SetEvent(settled);
  }
};

void HandOverReceipt::taken() { state_->settle(1); }
HandOverReceipt::~HandOverReceipt() { state_->settle(2); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kRememberedIds = 256;
constexpr std::string_view kTarget = "vornu::shell";

// Owns one handle. The constructor turns INVALID_HANDLE_VALUE into null, so both failure values of
// the Win32 calls test as false and are not closed.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// The cast cuts off fractions, so one is added to keep a wait from ending early: 0.4 ms left gives
// 0 + 1 = 1. A time 500 ms past gives a negative count, clamped to 0, and the upper bound keeps
// the result well below INFINITE.
DWORD millis_until(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, 1'000'000));
}

// The user a process runs as, as its SID's text; none when it cannot be read.
std::optional<std::wstring> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  // Called without a buffer to learn the size; it fails by design, so the size is checked below
  // instead of the result.
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::nullopt;
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::optional<std::wstring> user_of_pid(ULONG pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  return process_user(process.h);
}

// Serves both as message id and as the random end of the pipe's name. The fallback is 16 + 8 = 24
// hex digits, which fits the check in read_published.
std::string random_id() {
  if (auto id = secure_random_hex(16)) return *id;
  return fmt::format("{:016x}{:08x}", static_cast<unsigned long long>(Clock::now().time_since_epoch().count()),
                     static_cast<unsigned>(GetCurrentProcessId()));
}

// Waits for an overlapped call on `h`, or for `stop`, until `until`; the bytes moved, or none.
std::optional<DWORD> finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, Clock::time_point until) {
  DWORD n = 0;
  if (started) return GetOverlappedResult(h, &ov, &n, FALSE) ? std::optional<DWORD>(n) : std::nullopt;
  // Depends on the error left by the call that started the operation, so callers must make no
  // other system call in between.
  if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  // The operation's event comes first: when both are signalled, the lowest index is reported and a
  // finished transfer counts over the stop.
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD w = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millis_until(until));
  if (w != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // Waits for the cancelled call to end. The OVERLAPPED and the buffer live on the caller's
    // stack, and the system could still write to them after a return.
    GetOverlappedResult(h, &ov, &n, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return std::nullopt;
  return n;
}

// Both failures are tried again by acquire; they differ in the error text given when time runs
// out.
enum class Answer { Taken, Unreachable, NotTaken };

// The published block: the pipe's name as UTF-16, NUL-terminated.
constexpr std::size_t kPublishedBytes = 1024;

std::optional<DWORD> session_of_this_process() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

// One attempt: connect, check who serves the pipe, send the message, read the reply. A failure
// before the write starts is Unreachable, a later one NotTaken.
Answer hand_over_once(const std::wstring& pipe, const std::wstring& user, const ProcessUser& user_of_process,
                      std::string_view message, Clock::time_point until) {
  Handle h;
  for (;;) {
    h.h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                      nullptr);
    if (h.h != INVALID_HANDLE_VALUE) break;
    // The direct assignment above goes round Handle's constructor, so the invalid value is cleared
    // by hand before the destructor can close it.
    h.h = nullptr;
    if (GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= until) return Answer::Unreachable;
    // Busy means the name exists but its instance is serving someone else. The slice of 100 ms
    // brings the loop back to check the deadline.
    WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(millis_until(until), 100));
  }
  // The arguments may carry a sign-in link: hand them only to a server of this same user.
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(h.h, &server) || user_of_process(server) != user) {
    log::warn(kTarget, "single instance: the pipe is served by another user; nothing handed over");
    return Answer::Unreachable;
  }
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.h;
  BOOL ok = WriteFile(h.h, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov);
  auto wrote = finish(h.h, ov, ok, nullptr, until);
  if (!wrote || *wrote != message.size()) return Answer::NotTaken;
  std::string reply;
  // The pipe is a byte stream, so "ok\n" may come in pieces. Without a newline the loop ends once
  // more than 8 bytes are in; the reply can reach 8 + 16 = 24 bytes.
  while (reply.find('\n') == std::string::npos && reply.size() <= 8) {
    char buf[16];
    ov = OVERLAPPED{};
    ov.hEvent = event.h;
    // The event is manual reset and still signalled from the last call; left so, the next wait
    // would end before its read has.
    ResetEvent(event.h);
    ok = ReadFile(h.h, buf, sizeof buf, nullptr, &ov);
    auto got = finish(h.h, ov, ok, nullptr, until);
    if (!got || *got == 0) break;
    reply.append(buf, *got);
  }
  return reply == "ok\n" ? Answer::Taken : Answer::NotTaken;
}

}  // namespace

// The first instance's end of the pipe. The fields must be filled before the thread starts, since
// run() reads them without a lock; taken_ids and open are used by the listener thread alone.
struct SingleInstance::Server {
  std::wstring pipe_name;
  HANDLE published = nullptr;  // the block that tells second starts the pipe's name
  std::wstring user;
  Receiver receiver;
  SingleInstanceTimes times;
  HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread;
  bool stopped = false;
  std::deque<std::string> taken_ids;
  std::vector<std::shared_ptr<HandOverReceipt::State>> open;  // given to the receiver, not settled

  // This user and the system only; freed with LocalFree. Null when it cannot be made.
  PSECURITY_DESCRIPTOR user_only() const {
    // P keeps inherited entries out and GA grants full access. For the user S-1-5-21-7 the text is
    // D:P(A;;GA;;;S-1-5-21-7)(A;;GA;;;SY).
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return nullptr;
    return sd;
  }

  // The pipe admits this user (and the system) only.
  HANDLE make_pipe(bool first) {
    PSECURITY_DESCRIPTOR sd = user_only();
    if (!sd) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The first-instance flag makes creation fail if the name is already in use. Later instances
    // must go without it, because they are made while the previous one still exists.
    HANDLE h = CreateNamedPipeW(pipe_name.c_str(),
                                PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
    LocalFree(sd);
    return h;
  }

  // Handles one connected client on the listener thread. A return without answer() leaves the
  // client with no reply: it counts the attempt as not taken and may come again.
  void serve(HANDLE pipe, HANDLE event) {
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client) || user_of_pid(client) != user) {
      log::warn(kTarget, "single instance: refused a start of another user");
      return;
    }
    // One deadline for the whole message, not for each read, so a client that sends a byte at a
    // time cannot hold the listener longer.
    const auto deadline = Clock::now() + times.message_limit;
    std::string buf;
    for (;;) {
      char chunk[4096];
      OVERLAPPED ov{};
      ov.hEvent = event;
      ResetEvent(event);
      BOOL ok = ReadFile(pipe, chunk, sizeof chunk, nullptr, &ov);
      auto got = finish(pipe, ov, ok, stop_event, deadline);
      // None also comes back on a stop or a broken pipe; the clock tells a timeout from those, and
      // a zero count means the client sent nothing.
      if (!got || *got == 0) {
        if (Clock::now() >= deadline) log::warn(kTarget, "single instance: a second start did not send its message in time");
        return;
      }
      buf.append(chunk, *got);
      if (buf.find('\n') != std::string::npos) break;
      // Checked after the newline search, so the buffer can grow to 1,048,576 + 4,096 bytes before
      // an endless line is refused.
      if (buf.size() > kMaxMessage) {
        log::warn(kTarget, "single instance: a second start sent too long a message");
        return;
      }
    }
    auto r = read_hand_over_message(std::string_view(buf).substr(0, buf.find('\n')));
    if (!r) {
      log::warn(kTarget, "single instance: a second start sent an unreadable message");
      return;
    }
    std::shared_ptr<HandOverReceipt::State> state;
    if (!r->id.empty()) {
      // The client keeps its id across attempts. If the receiver took the message after that
      // client had stopped waiting, the next attempt gets its "ok" here and the receiver does not
      // run twice.
      if (std::find(taken_ids.begin(), taken_ids.end(), r->id) != taken_ids.end()) return answer(pipe, event);
      for (auto& s : open)
        if (s->id == r->id) state = s;  // an attempt again while the first one waits: one hand-over
    }
    if (!state) {
      state = std::make_shared<HandOverReceipt::State>();
      state->id = r->id;
      open.push_back(state);
      try {
        // The receipt is made in the call. If the receiver throws and has kept no copy, its
        // destructor settles the state as let go, so the wait below ends.
        receiver(std::move(r->hand_over), std::make_shared<HandOverReceipt>(state));
      } catch (const std::exception& e) {
        log::warn(kTarget, "single instance: a hand-over was not taken: {}", e.what());
      }
    }
    HANDLE waits[2] = {state->settled, stop_event};
    // No time limit: the receiver may settle later from another thread, and until then no further
    // client is served. The stop event is the other way out.
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // Tests the outcome, not which handle woke the wait, so a receipt settled just as the stop
    // came still counts. 0 means that the stop came first.
    if (state->outcome.load() != 0) {
      // A message that was let go is not remembered, so a new attempt with its id reaches the
      // receiver again. The 257th id pushes out the oldest.
      if (state->outcome.load() == 1 && !state->id.empty()) {
        taken_ids.push_back(state->id);
        if (taken_ids.size() > kRememberedIds) taken_ids.pop_front();
      }
      std::erase(open, state);
    }
    if (state->outcome.load() == 1) answer(pipe, event);
  }

  static void answer(HANDLE pipe, HANDLE event) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    BOOL ok = WriteFile(pipe, "ok\n", 3, nullptr, &ov);
    // No stop handle is passed, so a stop does not cut off a reply to a message already taken.
    finish(pipe, ov, ok, nullptr, Clock::now() + std::chrono::seconds(2));
    // Returns once the client has read the reply; run() disconnects next, and that discards unread
    // bytes.
    FlushFileBuffers(pipe);
  }

  // The listener thread's loop; it owns the pipe handle it is given and each one it makes after
  // that.
  void run(HANDLE first_pipe) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE pipe = first_pipe;
    while (WaitForSingleObject(stop_event, 0) != WAIT_OBJECT_0) {
      if (pipe == INVALID_HANDLE_VALUE) pipe = make_pipe(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        log::warn(kTarget, "single instance: the listener stopped: os error {}", GetLastError());
        break;
      }
      OVERLAPPED ov{};
      ov.hEvent = event.h;
      ResetEvent(event.h);
      BOOL connected = ConnectNamedPipe(pipe, &ov);
      // A client can connect between the pipe's creation and this call. The call then fails with
      // ERROR_PIPE_CONNECTED and the event stays unset, so waiting for it would hang.
      bool ready = connected || GetLastError() == ERROR_PIPE_CONNECTED;
      if (!ready && GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event.h, stop_event};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
          DWORD n = 0;
          ready = GetOverlappedResult(pipe, &ov, &n, FALSE);
        } else {
          CancelIoEx(pipe, &ov);
          DWORD n = 0;
          // Waits out the cancelled connect, because `ov` goes out of scope with this pass of the
          // loop.
          GetOverlappedResult(pipe, &ov, &n, TRUE);
        }
      }
      if (ready) serve(pipe, event.h);
      // The next instance first, so the name is never free for another user's pipe.
      HANDLE next = make_pipe(false);
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      pipe = next;
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }

  // Joins the listener, so it must not be called from the receiver. A second call, as from the
  // destructor after stop_listening, returns at once.
  void stop() {
    if (stopped) return;
    stopped = true;
    SetEvent(stop_event);
    if (thread.joinable()) thread.join();
  }
  // Only this user may read the block; made by anyone else first, it fails, and the instance
  // runs on without second starts reaching it.
  bool publish(const std::wstring& name) {
    PSECURITY_DESCRIPTOR sd = user_only();
    if (!sd) return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kPublishedBytes, name.c_str());
    // Read before LocalFree can change it: for a block that already exists the call still returns
    // a valid handle, and this code is the one sign of it.
    const DWORD err = GetLastError();
    LocalFree(sd);
    if (!m) return false;
    if (err == ERROR_ALREADY_EXISTS) {  // not ours: an instance of ours holds the mutex before it makes one
      CloseHandle(m);
      // Set again because CloseHandle may change it, and acquire puts it in the log.
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    void* view = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, kPublishedBytes);
    if (!view) {
      CloseHandle(m);
      return false;
    }
    // A name of 100 characters takes (100 + 1) * 2 = 202 bytes. One of 512 or more is cut at 1024
    // bytes without its NUL, and read_published then refuses it.
    const std::size_t bytes = std::min((pipe_name.size() + 1) * sizeof(wchar_t), kPublishedBytes);
    std::memcpy(view, pipe_name.c_str(), bytes);
    UnmapViewOfFile(view);
    // Kept open for the life of the server: a named block disappears with its last handle.
    published = m;
    return true;
  }

  ~Server() {
    // The thread must have ended first, since it still waits on the event closed next.
    stop();
    CloseHandle(stop_event);
    if (published) CloseHandle(published);
  }
};

namespace {

std::optional<SingleInstance::Names> names_of(const std::string& identifier, const std::wstring& user) {
  auto session = session_of_this_process();
  if (!session) return std::nullopt;
  const std::wstring name = widen(identifier) + L"." + user;
  return SingleInstance::Names{L"Local\\" + name, L"Local\\" + name + L".pipe",
                               L"\\\\.\\pipe\\" + name + L"." + std::to_wstring(*session) + L"."};
}

std::optional<std::wstring> read_published(const SingleInstance::Names& n) {
  Handle m(OpenFileMappingW(FILE_MAP_READ, FALSE, n.published.c_str()));
  if (!m) return std::nullopt;
  const void* view = MapViewOfFile(m.h, FILE_MAP_READ, 0, 0, kPublishedBytes);
  if (!view) return std::nullopt;
  const auto* text = static_cast<const wchar_t*>(view);
  // 1024 / 2 = 512 characters. The scan stops there, so a block without a NUL is not read past its
  // end.
  const std::size_t max = kPublishedBytes / sizeof(wchar_t);
  std::size_t len = 0;
  while (len < max && text[len] != L'\0') ++len;
  std::wstring pipe(text, len);
  UnmapViewOfFile(view);
  // Only a name of our own making: this user's, this session's, a random part of hex digits.
  if (len == max || !pipe.starts_with(n.pipe_prefix)) return std::nullopt;
  const std::wstring_view rest = std::wstring_view(pipe).substr(n.pipe_prefix.size());
  if (rest.empty() || rest.size() > 64 || !std::all_of(rest.begin(), rest.end(), [](wchar_t c) { return iswxdigit(c); }))
    return std::nullopt;
  return pipe;
}

}  // namespace

std::optional<SingleInstance::Names> SingleInstance::names(const std::string& identifier) {
  auto user = process_user(GetCurrentProcess());
  if (!user) return std::nullopt;
  return names_of(identifier, *user);
}

std::optional<std::wstring> SingleInstance::published_pipe(const std::string& identifier) {
  auto n = names(identifier);
  if (!n) return std::nullopt;
  return read_published(*n);
}

// Returns First with the listener running, HandedOver with a null instance, or an error text. It
// blocks for the length of the hand-over attempts, up to about give_up.
std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::string& identifier, const HandOver& self, Receiver receiver, SingleInstanceTimes times,
    ProcessUser user_of_process) {
  auto user = process_user(GetCurrentProcess());
  if (!user) return std::unexpected(fmt::format("cannot read this process's user: os error {}", GetLastError()));
  auto n = names_of(identifier, *user);
  if (!n) return std::unexpected(fmt::format("cannot read this process's session: os error {}", GetLastError()));
  if (!user_of_process) user_of_process = [](unsigned long pid) { return user_of_pid(pid); };
  HANDLE mutex = CreateMutexW(nullptr, FALSE, n->mutex.c_str());
  if (!mutex) return std::unexpected(fmt::format("cannot create the instance mutex: os error {}", GetLastError()));
  const auto give_up = Clock::now() + times.give_up;
  std::optional<std::string> message;
  for (;;) {
    DWORD w = WaitForSingleObject(mutex, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) break;  // abandoned: the last one ended without tidying up
    // Made once, so each attempt carries the same id and the listener can tell a repeat from a new
    // start.
    if (!message) message = hand_over_message(self, random_id());
    // The running instance may not have told its pipe yet: that attempt is unreachable.
    auto pipe = read_published(*n);
    auto answer = pipe ? hand_over_once(*pipe, *user, user_of_process, *message,
                                        std::min(give_up, Clock::now() + times.reply_wait))
                       : Answer::Unreachable;
    if (answer == Answer::Taken) {
      // Closed without ReleaseMutex, because this process never got hold of it.
      CloseHandle(mutex);
      return std::pair{Outcome::HandedOver, std::unique_ptr<SingleInstance>()};
    }
    // Checked after the attempt, so even a give_up of zero makes one try.
    if (Clock::now() >= give_up) {
      CloseHandle(mutex);
      return std::unexpected(answer == Answer::Unreachable ? std::string("cannot reach the running instance")
                                                           : std::string("the running instance did not take the arguments"));
    }
    Sleep(20);
  }

  std::unique_ptr<SingleInstance> si(new SingleInstance());
  // From here the instance owns the mutex, so the early return below releases it through the
  // destructor.
  si->mutex_ = mutex;
  auto server = std::make_unique<Server>();
  server->pipe_name = n->pipe_prefix + widen(random_id());
  server->user = *user;
  server->receiver = std::move(receiver);
  server->times = times;
  // The first pipe instance is made here: a pipe of that name made by anyone else fails it.
  HANDLE first = server->make_pipe(true);
  if (first == INVALID_HANDLE_VALUE)
    return std::unexpected(fmt::format("cannot listen on the instance pipe: os error {}", GetLastError()));
  // Published after the pipe exists, so a second start that reads the name finds something to
  // connect to.
  if (!server->publish(n->published))
    log::warn(kTarget, "single instance: cannot tell second starts where this instance listens: os error {}",
              GetLastError());
  // The thread keeps a plain pointer. It stays valid when the unique_ptr moves, and ~Server joins
  // the thread before the object goes.
  Server* raw = server.get();
  server->thread = rt::spawn_thread("vornu-single-instance", [raw, first] { raw->run(first); });
  si->server_ = std::move(server);
  return std::pair{Outcome::First, std::move(si)};
}

// Keeps the mutex: a second start then finds no listener and waits for this process to let go of
// it.
void SingleInstance::stop_listening() {
  if (server_) server_->stop();
}

SingleInstance::~SingleInstance() {
  // The pipe and the block go before the mutex, or the next instance could get the mutex and still
  // find the old block in its way. ReleaseMutex works only on the thread that acquired it.
  server_.reset();
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

}  // namespace vornu::platform::windows
