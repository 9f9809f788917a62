// The upload loop's retry timer on a clock the test moves: a stop for a sign-out waits the
// minute and then tries again by itself.
#include <gtest/gtest.h>

#include "core/runtime/sync.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;

// Sleeps that end only when the test moves the clock past them.
class ManualSleeps {
 public:
  rt::Task<void> sleep(rt::Duration d) {
    rt::Duration until;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(d);
      until = now_ + d;
    }
    for (;;) {
      auto seen = moved_.epoch();
      {
        std::lock_guard lk(mu_);
        if (now_ >= until) co_return;
      }
      co_await moved_.wait_past(seen);
    }
  }
  void advance(rt::Duration d) {
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    moved_.bump();
  }
  std::vector<rt::Duration> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  rt::Duration now_{0};
  std::vector<rt::Duration> asked_;
  rt::Signal moved_;
};

using RetryTimer = UploaderTest;

TEST_F(RetryTimer, ASignedOutStopTriesAgainAfterAMinute) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}});
  model.script_faults(Endpoint::ChunkPut, {Fault::http(401), Fault::http(401)});  // the client resends once
  auto sleeps = std::make_shared<ManualSleeps>();
  auto cfg = fast_config();
  cfg.retry_wait = UploaderConfig{}.retry_wait;
  cfg.retry_sleep = [sleeps](rt::Duration d) { return sleeps->sleep(d); };
  auto u = start(rec, cfg);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(upload_status_of(*u).wait_reason, UploadError::signed_out());
  ASSERT_TRUE(eventually([&] { return !sleeps->asked().empty(); })) << "no retry timer after the sign-out";
  EXPECT_EQ(sleeps->asked(), std::vector<rt::Duration>{std::chrono::seconds(60)});
  sleeps->advance(59s);
  EXPECT_EQ(upload_status_of(*u).uploaded, 0u);
  sleeps->advance(1s);
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.uploaded == 1 && !s.running; }));
  EXPECT_FALSE(upload_status_of(*u).wait_reason);
  EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace vornu::uploader_test
