// The recorder in a real child process, killed with SIGKILL at seeded instants while it
// records, while it uploads and while it sends what an earlier run left; each time it is
// started again on the same data folder. The stand-in service lives here and survives the
// kills, so in the end it must hold every chunk that was ever complete on disk, once per
// number, and every recording must be finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chunks/flac_check.hpp"
#include "core/base/fs.hpp"
#include "core/json/json.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/store/session_store.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/folder_links.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"

extern char** environ;

namespace vornu::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child run of the recorder program: its stdout read line by line, its stderr in a file.
class Child {
 public:
  // `env` empty: this process's environment.
  Child(const std::vector<std::string>& args, const stdfs::path& log, const std::vector<std::string>& env = {})
      : log_(log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    started_ = Clock::now();
  }
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0 && !exit_; }
  Clock::time_point started() const { return started_; }

  // The next line that begins with `prefix`; none when the child ended or the time ran out.
  std::optional<std::string> wait_line(std::string_view prefix, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      while (next_ < lines_.size())
        if (lines_[next_++].starts_with(prefix)) return lines_[next_ - 1];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return std::nullopt;
    }
  }

  void kill() { signal(SIGKILL); }
  void signal(int sig) {
    if (pid_ <= 0 || exit_) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) reap(true);
  }

  // The exit code, or 128 + the signal; none when it still runs after `limit`.
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (pid_ > 0 && !exit_ && !reap(false) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return exit_;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string log_text() const { return fs::read_file(log_).value_or(""); }

 private:
  // False once the child's end of the pipe is closed; true when a line came or time passed.
  bool read_some(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, std::min(timeout_ms, 50));
    if (r == 0) return true;
    if (r < 0) return errno == EINTR;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return true;
  }
  bool reap(bool block) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What the child still wrote before it ended.
    for (int i = 0; i < 200 && read_some(50); ++i) {
    }
    return true;
  }

  stdfs::path log_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
  std::optional<int> exit_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::string pending_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

stdfs::path program() {
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "record_and_recover";
}

// A chunk as it was complete on disk: recording id, track word, number.
using ChunkKey = std::tuple<std::string, std::string, std::uint32_t>;

class CrashRestart : public ::testing::Test {
 protected:
  CrashRestart() {
    server.set_model(model.hook());
    model.set_processing_polls(1);
    use_recordings(dir.path / "data" / "recordings");
  }

  void use_recordings(const stdfs::path& folder) {
    recordings = folder;
    stdfs::create_directories(recordings);
    store = std::make_shared<SessionStore>(recordings, platform::local_folder_links());
  }

  // VORNU_CRASH_SEED picks other instants, to hunt for a kill that loses something. Answers
  // come late now and then, so kills find requests the service applied but whose answer the
  // child never read.
  std::uint32_t seeded_faults() {
    const char* seed_text = std::getenv("VORNU_CRASH_SEED");
    const std::uint32_t seed = seed_text ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 20261216;
    model.set_fault_pattern(Endpoint::ChunkPut, {seed + 1, 0.3, {Fault::late(60ms)}});
    model.set_fault_pattern(Endpoint::Finish, {seed + 2, 0.5, {Fault::late(60ms)}});
    model.set_fault_pattern(Endpoint::Status, {seed + 3, 0.3, {Fault::late(40ms)}});
    return seed;
  }

  std::unique_ptr<Child> spawn(bool record) {
    std::vector<std::string> args{program().string(), "--server", server.base_url(), "--data",
                                  (dir.path / "data").string(), "--speed", "20", "--chunk", "1"};
    if (record) args.insert(args.end(), {"--record", "6"});
    auto log = dir.path / ("child-" + std::to_string(runs++) + ".log");
    return std::make_unique<Child>(args, log);
  }

  // After a kill: every record reads back; every chunk complete on disk is remembered, and a
  // chunk seen before has not changed.
  void check_disk(const std::string& when) {
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(recordings, ec)) {
      if (!e.is_directory()) continue;
      const std::string id = e.path().filename().string();
      auto rec = store_load_session(*store, id);
      // Killed in the first save of a new session: a folder with nothing in it to lose.
      if (!rec && !stdfs::exists(e.path() / "session.json") && chunks_on_disk(*store, id).empty()) continue;
      EXPECT_TRUE(rec) << when << ": the record of " << id << " does not read back: "
                       << fs::read_file(e.path() / "session.json").value_or("(no file)");
      for (auto& [track, numbers] : chunks_on_disk(*store, id))
        for (auto n : numbers) {
          auto path = e.path() / std::string(track_word(track)) / chunk_file_name(n);
          if (!verify_chunk_file(path)) continue;  // cut short by the kill
          auto bytes = fs::read_file(path);
          if (!bytes) continue;
          ChunkKey key{id, std::string(track_word(track)), n};
          auto [it, fresh] = complete.try_emplace(key, *bytes);
          EXPECT_TRUE(fresh || it->second == *bytes) << when << ": " << id << " " << std::get<1>(key) << " " << n
                                                      << " changed on disk";
        }
    }
  }

  void dump(const Child& c) {
    for (auto& l : c.lines()) std::cerr << "  out: " << l << "\n";
    std::string text = c.log_text();
    std::cerr << "  log (last part):\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  }

  // The end of every run: nothing left on this computer but what a removal cut short by a kill
  // leaves, every chunk complete on disk before a kill at the service byte for byte, and every
  // recording with audio done, with chunks 0 to its count each once.
  void check_everything_delivered() {
    // The record of a finished recording, or a folder without any chunk.
    for (auto& e : stdfs::directory_iterator(recordings)) {
      const std::string id = e.path().filename().string();
      auto rec = store_load_session(*store, id);
      EXPECT_TRUE(rec ? rec->phase == SessionPhase::Done : chunks_on_disk(*store, id).empty())
          << "session folder " << id << " left behind";
    }
    for (auto& [key, bytes] : complete) {
      auto& [id, track, n] = key;
      auto rec = model.recording(id);
      ASSERT_TRUE(rec) << id;
      auto got = rec->chunks[track].find(n);
      ASSERT_NE(got, rec->chunks[track].end()) << id << " " << track << " " << n << " never reached the service";
      EXPECT_EQ(got->second, bytes) << id << " " << track << " " << n;
    }
    std::size_t with_audio = 0;
    for (auto& id : model.recording_ids()) {
      auto rec = *model.recording(id);
      bool any = !rec.chunks["ours"].empty() || !rec.chunks["theirs"].empty();
      if (!any) {
        // Killed before its first chunk: recovery deleted its folder, nothing was finished.
        EXPECT_TRUE(rec.finish_bodies.empty()) << id;
        continue;
      }
      ++with_audio;
      EXPECT_EQ(rec.status, "done") << id << "\n" << model.summary();
      ASSERT_FALSE(rec.finish_bodies.empty()) << id;
      auto body = json::parse(rec.finish_bodies.back());
      ASSERT_TRUE(body) << rec.finish_bodies.back();
      const json::Value* expected = body->find_last("expectedChunks");
      ASSERT_TRUE(expected && expected->is_object()) << rec.finish_bodies.back();
      for (const char* track : {"ours", "theirs"}) {
        const json::Value* count = expected->find_last(track);
        std::uint32_t want = count && count->is_number() ? count->as_number().to_u32().value_or(0) : 0;
        auto& got = rec.chunks[track];
        // The service holds exactly chunks 0 to count - 1 ...
        EXPECT_EQ(got.size(), want) << id << " " << track;
        if (!got.empty()) {
          EXPECT_EQ(got.rbegin()->first + 1, want) << id << " " << track;
        }
        // ... and no chunk's audio under two numbers. Only silence repeats: a child stalled
        // on a busy machine lets the simulated devices run on, and the gap is filled.
        std::map<std::string, std::uint32_t> seen;
        for (auto& [n, bytes] : got) {
          auto [it, fresh] = seen.try_emplace(bytes, n);
          if (fresh) continue;
          auto d = decode_flac(bytes);
          EXPECT_TRUE(d.ok && std::all_of(d.samples.begin(), d.samples.end(), [](std::int16_t v) { return v == 0; }))
              << id << " " << track << ": chunk " << n << " repeats chunk " << it->second;
        }
      }
    }
    EXPECT_GE(with_audio, 3u);  // the kills left real work behind
  }

  void dump_child_logs(const std::function<stdfs::path(int)>& log_of) {
    for (int i = 0; i < runs; ++i)
      for (auto& line : split_lines(fs::read_file(log_of(i)).value_or("")))
        if (line.starts_with("WARN") || line.starts_with("ERROR") || line.find("recovery") != std::string::npos ||
            line.find("resume") != std::string::npos)
          std::cerr << "  child " << i << ": " << line << "\n";
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
  TempDir dir;
  stdfs::path recordings;
  std::shared_ptr<SessionStore> store;
  std::map<ChunkKey, std::string> complete;
  int runs = 0;
};

TEST_F(CrashRestart, KilledAtSeededInstantsNothingCompleteIsLostOrSentTwice) {
  ASSERT_TRUE(stdfs::exists(program())) << program();
  const std::uint32_t seed = seeded_faults();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  auto pick = [&](Clock::duration upto) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(upto).count();
    return std::chrono::milliseconds(std::uniform_int_distribution<long>(0, std::max<long>(ms, 1))(gen));
  };
  enum class When { Recording, Uploading, Recovering };
  const char* names[] = {"recording", "uploading", "recovering"};
  // Six seconds of audio at twenty times real time.
  const Clock::duration recording_time = 300ms;
  Clock::duration recovery_time = 200ms;  // grows to the longest recovery seen
  const int kills = 12;
  int hits = 0;
  for (int i = 0; i < kills; ++i) {
    const When when = static_cast<When>(i % 3);
    const std::string what = std::string("kill ") + std::to_string(i) + " while " + names[i % 3];
    auto child = spawn(true);
    ASSERT_TRUE(child->running()) << what;
    std::optional<std::string> line;
    Clock::duration delay{};
    if (when == When::Recovering) {
      delay = pick(recovery_time);
      line = child->wait_line("recovery over", delay);
    } else {
      line = child->wait_line("recovery over", 60s);
      ASSERT_TRUE(line) << what;
      recovery_time = std::max(recovery_time, Clock::now() - child->started());
      line = child->wait_line(when == When::Recording ? "recording " : "stopped ", 30s);
      if (!line) dump(*child);
      ASSERT_TRUE(line) << what;
      delay = pick(when == When::Recording ? recording_time : 250ms);
      std::this_thread::sleep_for(delay);
    }
    // Reaped already means it ended by itself before the instant came.
    if (!child->wait_exit(0ms)) ++hits;
    child->kill();
    check_disk(what + " after " + std::to_string(delay.count() / 1000000) + " ms");
    if (HasFailure()) dump(*child);
    ASSERT_FALSE(HasFailure()) << what;
  }

  EXPECT_GE(hits, kills / 2) << "most kills must find the child at work";
  std::cout << hits << " of " << kills << " kills found the child at work\n";

  // A last run without a kill sends whatever is left.
  auto last = spawn(false);
  auto over = last->wait_line("recovery over", 40s);
  auto code = last->wait_exit(10s);
  if (!over || code != 0) dump(*last);
  ASSERT_TRUE(over);
  ASSERT_EQ(code, 0);
  for (auto& l : last->lines())
    if (l.starts_with("recovered ")) {
      EXPECT_TRUE(l.ends_with(" Empty") || l.find(" Done ") != std::string::npos) << l;
    }

  EXPECT_GT(complete.size(), 20u);
  check_everything_delivered();
  if (HasFailure()) dump_child_logs([&](int i) { return dir.path / ("child-" + std::to_string(i) + ".log"); });
}

// The whole program, its start-up included, in a child process: killed while it starts, while
// it records and while it uploads, and started again on the same folders. Each start finds the
// API key in the credential store that an earlier start left in the runtime folder, and sends
// what the killed one left.
TEST_F(CrashRestart, TheProgramKilledAndStartedAgainFindsItsKeyAndSendsEverything) {
  ASSERT_TRUE(stdfs::exists(program())) << program();
  const std::uint32_t seed = seeded_faults() + 100;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  auto pick = [&](Clock::duration upto) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(upto).count();
    return std::chrono::milliseconds(std::uniform_int_distribution<long>(0, std::max<long>(ms, 1))(gen));
  };

  const auto local = dir.path / "local", roaming = dir.path / "roaming", run = dir.path / "run";
  use_recordings(local / "com.kestranlabs.vornu" / "recordings");
  stdfs::create_directories(roaming / "com.kestranlabs.vornu");
  // The user agreed to recording already.
  std::ofstream(roaming / "com.kestranlabs.vornu" / "settings.json") << R"({"consentGiven": true, "consentVersion": 4})";
  stdfs::create_directories(run);
  stdfs::permissions(run, stdfs::perms::owner_all);
  // The key as an earlier sign-in left it; no run of the program is told it otherwise.
  const std::string key = "vk_crash_program_key";
  ASSERT_TRUE(platform::FileSecretStore(run, "com.kestranlabs.vornu.credentials")
                  .write_secret("com.kestranlabs.vornu", "apiKey", key));
  // Noise on both tracks, twenty times real time: a 1-second chunk every 50 ms.
  std::ofstream(dir.path / "audio.json") << R"({"speed": 20, "ownPid": 1000,
    "endpoints": [
      {"id": "mic-1", "name": "Microphone", "flow": "capture", "default": true, "signal": {"kind": "noise", "levelDb": -30}},
      {"id": "out-1", "name": "Speakers", "flow": "render", "default": true, "signal": {"kind": "noise", "levelDb": -24}}],
    "processLoopback": {"available": false}})";
  std::vector<std::string> env = {
      "LOCALAPPDATA=" + local.string(), "APPDATA=" + roaming.string(), "XDG_RUNTIME_DIR=" + run.string(),
      "HOME=" + dir.path.string(), "VORNU_SERVER_URL_OVERRIDE=" + server.base_url(),
      "VORNU_SIM_AUDIO=" + (dir.path / "audio.json").string(),
  };
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  auto spawn_program = [&](bool record) {
    std::vector<std::string> args{program().string(), "--program", "--chunk", "1"};
    if (record) args.insert(args.end(), {"--record", "6"});
    auto log = dir.path / ("program-" + std::to_string(runs++) + ".log");
    return std::make_unique<Child>(args, log, env);
  };
  const auto app_log = local / "com.kestranlabs.vornu" / "logs" / "app.log";
  auto dump_program = [&](const Child& c) {
    dump(c);
    std::string text = fs::read_file(app_log).value_or("");
    std::cerr << "  app.log (last part):\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };

  enum class When { Starting, Recording, Uploading };
  const char* names[] = {"starting", "recording", "uploading"};
  Clock::duration startup_time = 300ms;  // grows to the longest start-up seen
  const int kills = 6;
  int hits = 0;
  for (int i = 0; i < kills; ++i) {
    // The first start runs to its recording, so the start-up's length is known.
    const When when = static_cast<When>((i + 1) % 3);
    const std::string what = std::string("kill ") + std::to_string(i) + " while " + names[(i + 1) % 3];
    auto child = spawn_program(true);
    ASSERT_TRUE(child->running()) << what;
    Clock::duration delay{};
    if (when == When::Starting) {
      delay = pick(startup_time);
      (void)child->wait_line("recovery over", delay);
    } else {
      auto line = child->wait_line("recovery over", 90s);
      if (!line) dump_program(*child);
      ASSERT_TRUE(line) << what;
      startup_time = std::max(startup_time, Clock::now() - child->started());
      line = child->wait_line(when == When::Recording ? "recording " : "stopped ", 60s);
      if (!line) dump_program(*child);
      ASSERT_TRUE(line) << what;
      delay = pick(when == When::Recording ? 300ms : 250ms);
      std::this_thread::sleep_for(delay);
    }
    if (!child->wait_exit(0ms)) ++hits;
    child->kill();
    check_disk(what + " after " + std::to_string(delay.count() / 1000000) + " ms");
    if (HasFailure()) dump_program(*child);
    ASSERT_FALSE(HasFailure()) << what;
  }
  EXPECT_GE(hits, kills / 2) << "most kills must find the program at work";
  std::cout << hits << " of " << kills << " kills found the program at work\n";

  // A last start without a kill sends whatever is left, and the quit signal ends it.
  auto last = spawn_program(false);
  auto settled = last->wait_line("settled", 120s);
  if (settled) last->signal(SIGTERM);
  auto code = last->wait_exit(60s);
  if (!settled || code != 0) dump_program(*last);
  ASSERT_TRUE(settled);
  ASSERT_EQ(code, 0);
  for (auto& l : last->lines())
    if (l.starts_with("recovered ")) {
      EXPECT_TRUE(l.ends_with(" Empty") || l.find(" Done ") != std::string::npos) << l;
    }

  check_everything_delivered();
  EXPECT_GT(complete.size(), 10u);
  // The key stayed in its private file, and in no data folder.
  struct stat st {};
  ASSERT_EQ(::stat((run / "com.kestranlabs.vornu.credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& base : {local, roaming})
    for (auto& e : stdfs::recursive_directory_iterator(base))
      if (e.is_regular_file()) {
        EXPECT_EQ(fs::read_file(e.path()).value_or("").find(key), std::string::npos) << e.path();
      }
  if (HasFailure()) {
    for (auto& line : split_lines(fs::read_file(app_log).value_or("")))
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos ||
          line.find("resume") != std::string::npos)
        std::cerr << "  app.log: " << line << "\n";
  }
}

}  // namespace
}  // namespace vornu::testing
