#include <gtest/gtest.h>

#include <deque>

#include "api/run_sync.hpp"
#include "signin/run_task.hpp"
#include "app/strings/strings.hpp"
#include "core/background/processed_notice.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::background;
using Kind = RecorderActivity::Kind;

namespace {

const std::string meeting = "0f8fad5b-d9cb-469f-a165-70867728950e";

FollowedStatus status(Kind k, bool idle, std::optional<std::string> recording_meeting = std::nullopt) {
  FollowedStatus s;
  s.activity.kind = k;
  s.idle = idle;
  s.recording_meeting_id = std::move(recording_meeting);
  return s;
}

FollowedStatus failed(std::string en, std::string ja) {
  auto s = status(Kind::Failed, true);
  s.activity.failure_en = std::move(en);
  s.activity.failure_ja = std::move(ja);
  return s;
}

struct Follower : ::testing::Test {
  vt::LogCapture logs;
  std::deque<FollowedStatus> queue;
  std::vector<std::string> notices, seen;
  int refreshes = 0, update_pages = 0, installs = 0, tour_closed = 0;
  bool english = true;
  std::optional<std::string> recording_id;
  std::shared_ptr<TourSessionSlot> tour = std::make_shared<TourSessionSlot>();

  void run(FollowedStatus initial) {
    ProcessedNotice d;
    d.initial = std::move(initial);
    d.next_change = [this]() -> boost::asio::awaitable<std::optional<FollowedStatus>> {
      if (queue.empty()) co_return std::nullopt;
      auto s = queue.front();
      queue.pop_front();
      co_return s;
    };
    d.recording_session_id = [this] { return recording_id; };
    d.mark_meeting_seen = [this](const std::string& id) { seen.push_back(id); };
    d.tour = tour;
    d.close_tour_window = [this] { ++tour_closed; };
    d.request_refresh = [this] { ++refreshes; };
    d.english = [this] { return english; };
    d.processed_text = [](bool en) { return std::string(strings::table(en).recording_processed); };
    d.show_notice = [this](const std::string& b) { notices.push_back(b); };
    d.open_update_page = [this] { ++update_pages; };
    d.install_update = [this]() -> boost::asio::awaitable<void> {
      ++installs;
      co_return;
    };
    vt::run_task(processed_notice_task(std::move(d)));
  }
};

}  // namespace

TEST_F(Follower, ProcessedRecordingShowsOneNoticeAndRefreshesWhenRecordingEnds) {
  queue = {status(Kind::Recording, false, meeting), status(Kind::Uploading, false), status(Kind::Processing, false),
           status(Kind::Done, true), status(Kind::Done, true)};
  run(status(Kind::Idle, true));
  EXPECT_EQ(notices, std::vector<std::string>{"The recording has been processed."});
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(seen, std::vector<std::string>{meeting});
  EXPECT_EQ(update_pages, 2);  // only while idle
  EXPECT_EQ(installs, 2);
}

TEST_F(Follower, JapaneseAndFailedNotices) {
  english = false;
  queue = {status(Kind::Recording, false, "not-a-uuid"), status(Kind::Done, true), failed("It failed.", "失敗しました。"),
           failed("It failed.", "失敗しました。"), status(Kind::Idle, true), failed("Other.", "別の失敗。")};
  run(status(Kind::Idle, true));
  EXPECT_EQ(notices, (std::vector<std::string>{"録音の処理が終わりました。", "失敗しました。", "別の失敗。"}));
  EXPECT_TRUE(seen.empty());
}

TEST_F(Follower, BackToBackStatusesStillRefreshAfterRecording) {
  queue = {status(Kind::Idle, true)};
  run(status(Kind::Recording, false));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(notices.empty());
}

TEST_F(Follower, TourEndsOnceWhenItsRecordingStops) {
  const std::string tour_session = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  tour->set(tour_session);
  recording_id = tour_session;
  queue = {status(Kind::Recording, false), status(Kind::Uploading, false), status(Kind::Idle, true)};
  // The first status sees the tour's session still recording; the later ones do not.
  std::deque<FollowedStatus> all = queue;
  queue = {all[0]};
  run(status(Kind::Idle, true));
  EXPECT_EQ(tour_closed, 0);
  EXPECT_TRUE(tour->get());
  recording_id.reset();
  queue = {all[1], all[2]};
  run(status(Kind::Recording, false));
  EXPECT_EQ(tour_closed, 1);
  EXPECT_FALSE(tour->get());
  EXPECT_EQ(logs.count("tour: ended reason=recording-stopped session=" + tour_session), 1u);
}
