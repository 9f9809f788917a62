// One instance per user: a second start (a child process) hands its arguments over the pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "core/system/environment_variable.hpp"
#include "platform/windows/single_instance.hpp"
#include "run_self.hpp"
#include "wine_skip.hpp"

namespace vornu {
namespace {

using platform::windows::HandOver;
using platform::windows::HandOverReceipt;
using platform::windows::SingleInstance;
using namespace std::chrono_literals;

const std::string link_arg = "vornu://auth?code=\xD0\x92\xD0\xBB\xD0\xB0\xD0\xB4";  // "…Влад"

// Starts this program again as a second start; its exit code (0: its test passed).
int run_second_start(const std::string& identifier, const char* expect) {
  return vornu::testing::run_self_test("WindowsSingleInstance.DISABLED_SecondStart",
                                       {{L"VORNU_SI_IDENTIFIER", identifier}, {L"VORNU_SI_EXPECT", expect}});
}

// The second start's side; run only by run_second_start.
TEST(WindowsSingleInstance, DISABLED_SecondStart) {
  auto identifier = system::environment_variable("VORNU_SI_IDENTIFIER").value();
  auto expect = system::environment_variable("VORNU_SI_EXPECT").value();
  HandOver self{{"vornu.exe", link_arg}, std::filesystem::path(L"C:\\users\\\u5C71\u7530")};
  auto r = SingleInstance::acquire(identifier, self, [](HandOver, std::shared_ptr<HandOverReceipt>) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, expect == "first" ? SingleInstance::Outcome::First : SingleInstance::Outcome::HandedOver);
}

TEST(WindowsSingleInstance, ASecondStartHandsOverAndTheNextAfterTheEndIsFirst) {
  const std::string identifier = "com.kestranlabs.vornu.test-" + secure_random_hex(6).value();
  std::mutex m;
  std::condition_variable cv;
  std::vector<HandOver> got;
  {
    auto first = SingleInstance::acquire(identifier, {{"vornu.exe"}, "C:\\"},
                                         [&](HandOver h, std::shared_ptr<HandOverReceipt> receipt) {
                                           std::lock_guard lock(m);
                                           got.push_back(std::move(h));
                                           receipt->taken();
                                           cv.notify_all();
                                         });
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->first, SingleInstance::Outcome::First);
    EXPECT_EQ(run_second_start(identifier, "handed-over"), 0);
    std::lock_guard lock(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"vornu.exe", link_arg}));
    EXPECT_EQ(got[0].cwd, std::filesystem::path(L"C:\\users\\\u5C71\u7530"));
  }
  // The first has ended: the next start is the instance.
  EXPECT_EQ(run_second_start(identifier, "first"), 0);
}

TEST(WindowsSingleInstance, AHandOverLetGoIsNotTaken) {
  const std::string identifier = "com.kestranlabs.vornu.test-" + secure_random_hex(6).value();
  auto first = SingleInstance::acquire(identifier, {{"vornu.exe"}, "C:\\"},
                                       [](HandOver, std::shared_ptr<HandOverReceipt>) {});  // dropped: let go
  ASSERT_TRUE(first) << first.error();
  HandOver self{{"vornu.exe"}, "C:\\"};
  // From another thread of this process: the mutex is the first one's thread's.
  std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> second =
      std::unexpected(std::string());
  std::thread t([&] { second = SingleInstance::acquire(identifier, self, nullptr, {.reply_wait = 2s, .give_up = 3s}); });
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running instance did not take the arguments");
}

TEST(WindowsSingleInstance, APipeNameTakenFirstStopsNoStartAndAServerOfAnotherUserGetsNothing) {
  const std::string identifier = "com.kestranlabs.vornu.test-" + secure_random_hex(6).value();
  auto names = SingleInstance::names(identifier);
  ASSERT_TRUE(names);
  // Another program took the names a fixed scheme would give: the pipe without its random part,
  // and one with a guessed one.
  HANDLE squat[2];
  const std::wstring taken[2] = {names->pipe_prefix.substr(0, names->pipe_prefix.size() - 1), names->pipe_prefix + L"0"};
  for (int i = 0; i < 2; ++i) {
    squat[i] = CreateNamedPipeW(taken[i].c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 1,
                                512, 512, 0, nullptr);
    ASSERT_NE(squat[i], INVALID_HANDLE_VALUE);
  }
  std::atomic<int> received{0};
  auto first = SingleInstance::acquire(identifier, {{"vornu.exe"}, "C:\\"},
                                       [&](HandOver, std::shared_ptr<HandOverReceipt> receipt) {
                                         ++received;
                                         receipt->taken();
                                       });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, SingleInstance::Outcome::First);
  auto pipe = SingleInstance::published_pipe(identifier);
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(pipe->starts_with(names->pipe_prefix));
  EXPECT_NE(*pipe, taken[1]);

  // A second start that finds the server to run as someone else hands nothing over: its
  // arguments may carry a sign-in link.
  HandOver self{{"vornu.exe", link_arg}, "C:\\"};
  std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> second =
      std::unexpected(std::string());
  std::thread t([&] {
    second = SingleInstance::acquire(identifier, self, nullptr, {.reply_wait = 1s, .give_up = 2s},
                                     [](unsigned long) { return std::optional<std::wstring>(L"S-1-5-21-1-2-3-1001"); });
  });
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot reach the running instance");
  EXPECT_EQ(received.load(), 0);
  // The same start trusting the real server hands over.
  EXPECT_EQ(run_second_start(identifier, "handed-over"), 0);
  EXPECT_EQ(received.load(), 1);
  for (HANDLE h : squat) CloseHandle(h);
}

TEST(WindowsSingleInstance, TheMutexOfAnInstanceThatCrashedIsTaken) {
  const std::string identifier = "com.kestranlabs.vornu.test-" + secure_random_hex(6).value();
  auto names = SingleInstance::names(identifier);
  ASSERT_TRUE(names);
  // An instance whose thread ended holding the mutex, as a crash leaves it: abandoned.
  std::thread crashed([&] {
    HANDLE m = CreateMutexW(nullptr, TRUE, names->mutex.c_str());
    ASSERT_NE(m, nullptr);
  });
  crashed.join();
  auto r = SingleInstance::acquire(identifier, {{"vornu.exe"}, "C:\\"}, nullptr, {.reply_wait = 1s, .give_up = 3s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, SingleInstance::Outcome::First);
}

}  // namespace
}  // namespace vornu
