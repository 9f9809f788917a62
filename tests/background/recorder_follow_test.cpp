#include <gtest/gtest.h>

#include "core/background/recorder_follow.hpp"

using namespace vornu;
using namespace vornu::background;
using Kind = RecorderActivity::Kind;

namespace {

std::string texts(const SessionFailure& f, bool en) { return (en ? "EN " : "JA ") + session_failure_fmt(f); }

RecorderStatus with_current(SessionState s, std::optional<std::string> meeting = std::nullopt) {
  RecorderStatus st;
  SessionSummary sum;
  sum.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  sum.meeting_id = std::move(meeting);
  sum.state = std::move(s);
  st.current = sum;
  return st;
}

}  // namespace

TEST(RecorderFollow, StatusReadsAsTheFollowerSeesIt) {
  RecorderStatus idle;
  auto f = followed_status(idle, texts);
  EXPECT_EQ(f.activity.kind, Kind::Idle);
  EXPECT_TRUE(f.idle);

  auto rec = with_current(SessionState::recording(), "m-1");
  rec.recording = true;
  f = followed_status(rec, texts);
  EXPECT_EQ(f.activity.kind, Kind::Recording);
  EXPECT_EQ(f.recording_meeting_id, "m-1");
  EXPECT_FALSE(f.idle);

  auto up = with_current(SessionState::uploading(), "m-1");
  up.sending = true;
  f = followed_status(up, texts);
  EXPECT_EQ(f.activity.kind, Kind::Uploading);
  EXPECT_FALSE(f.recording_meeting_id);  // only while recording
  EXPECT_FALSE(f.idle);

  f = followed_status(with_current(SessionState::done(std::string("m-2"))), texts);
  EXPECT_EQ(f.activity.kind, Kind::Done);
  EXPECT_EQ(f.activity.meeting_id, "m-2");
  EXPECT_TRUE(f.idle);

  auto failed = followed_status(with_current(SessionState::failed(SessionFailure::server_failed("bad audio"))), texts);
  EXPECT_EQ(failed.activity.kind, Kind::Failed);
  EXPECT_EQ(failed.activity.failure_en, "EN " + session_failure_fmt(SessionFailure::server_failed("bad audio")));
  EXPECT_TRUE(failed.activity.failure_ja.starts_with("JA "));
  EXPECT_EQ(failed.activity,
            followed_status(with_current(SessionState::failed(SessionFailure::server_failed("bad audio"))), texts).activity);
}

TEST(RecorderFollow, RecoveryOutcomesCountAsDoneFailedOrLater) {
  std::vector<std::pair<std::string, SessionOutcome>> outcomes = {
      {"a", SessionOutcome::done(std::nullopt)},
      {"b", SessionOutcome::done(std::string("m"))},
      {"c", SessionOutcome::kept(SessionFailure::server_failed("x"))},
      {"d", SessionOutcome::kept(SessionFailure::timeout())},
      {"e", SessionOutcome::waiting_for_sign_in()},
      {"f", SessionOutcome::empty()},
  };
  auto c = count_outcomes(outcomes);
  EXPECT_EQ(c.entries, 6u);
  EXPECT_EQ(c.done, 2u);
  EXPECT_EQ(c.failed, 1u);
}
