// Two real processes of the program: the second hands its link to the first and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/shell/app_setup.hpp"
#include "core/base/fs.hpp"
#include "started_app.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"

// Checks single-instance behaviour at two levels. The first test launches the built executable
// twice in one temporary environment and judges the outcome from exit codes and the shared log
// file, polling both because the processes run on their own time. The second runs the program
// inside the test process and feeds it simulated second starts, to see which argument lists reach
// the link handler. Child owns each launched process, so a failed assertion leaves none running.
extern char** environ;

namespace vornu {
namespace {

using namespace std::chrono_literals;

std::filesystem::path program() {
  // Resolves the running test binary and goes up two levels: a test at build/tests/t gives
  // build/vornu.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "vornu";
}

struct Child {
  pid_t pid = -1;
  // Polls without blocking until the limit; an empty result means the process was still running
  // then.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // Once reaped, the pid may be reused by the system, so it is forgotten here and the
        // destructor cannot kill a stranger.
        pid = -1;
        // A death by signal is reported as shells do: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The child sees only env, nothing inherited. args[0] must be a path, since posix_spawn does not
// search PATH.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  if (::posix_spawn(&c.pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  return c;
}

// An unreadable or not yet created file counts as empty, so waiting can begin before the program
// opens its log.
std::string read_log(const std::filesystem::path& p) { return fs::read_file(p).value_or(""); }

bool wait_for_text(const std::filesystem::path& p, std::string_view text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_log(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SecondStart, RealProcessesHandTheLinkOverAndTheSecondEndsWithZero) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  testing::TempDir dir;
  testing::StandInServer server;
  std::filesystem::create_directories(dir.path / "run");
  std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "LOCALAPPDATA=" + (dir.path / "local").string(), "APPDATA=" + (dir.path / "roaming").string(),
      "XDG_RUNTIME_DIR=" + (dir.path / "run").string(), "VORNU_SERVER_URL_OVERRIDE=" + server.base_url(),
      "HOME=" + dir.path.string(),
  };
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  auto log_file = dir.path / "local" / "com.kestranlabs.vornu" / "logs" / "app.log";

  auto first = spawn({program().string()}, env);
  ASSERT_GT(first.pid, 0);
  // The second start waits for this line, or the two processes could race to be the first.
  ASSERT_TRUE(wait_for_text(log_file, "updates are not configured in this build", 30s));

  auto second = spawn({program().string(), "vornu://session?n=x&v=y"}, env);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_FALSE(first.wait_exit(200ms));  // the first runs on

  // A signal is the quit command: idle, so no dialog, and the exit path runs.
  ::kill(first.pid, SIGTERM);
  // Zero shows that SIGTERM was handled; dying from it (15) would give 143.
  EXPECT_EQ(first.wait_exit(30s), 0);
  auto text = read_log(log_file);
  // One start-up: the second start never ran set-up.
  EXPECT_EQ(text.find("Vornu 0.4.8 on"), text.rfind("Vornu 0.4.8 on"));
  EXPECT_NE(text.find("exit"), std::string::npos);
}

TEST(SecondStart, ALoneLinkArgumentReachesTheLinkListener) {
  testing::StandInServer server;
  testing::StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  std::mutex m;
  std::vector<std::string> links;
  // The handler captures locals by reference, so it is cleared below before they go out of scope.
  app::deep_link_handler() = [&](shell::App, const url::Url& u) {
    std::lock_guard lock(m);
    links.push_back(u.href());
  };
  ASSERT_EQ(s.start(), std::nullopt);
  s.control().second_start({"/opt/vornu/vornu", "vornu://auth?code=abc"}, "/");
  // Neither an extra argument nor an https link may reach the handler, so four calls yield two
  // links.
  s.control().second_start({"/opt/vornu/vornu", "vornu://auth?code=1", "extra"}, "/");
  s.control().second_start({"/opt/vornu/vornu", "https://example.com/"}, "/");
  s.control().open_link("vornu://join?tenant=t");
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(m);
      if (links.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Leaves time for a wrongly accepted link to arrive and fail the comparison.
  std::this_thread::sleep_for(50ms);
  app::deep_link_handler() = nullptr;
  std::lock_guard lock(m);
  EXPECT_EQ(links, (std::vector<std::string>{"vornu://auth?code=abc", "vornu://join?tenant=t"}));
}

}  // namespace
}  // namespace vornu
