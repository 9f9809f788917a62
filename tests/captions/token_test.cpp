// The caption token request and what the side does with every answer.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "core/captions/token.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using testing::Reply;
using namespace std::chrono_literals;

// Ties an expected log text to the session id the tests use, so a match can't come from a line
// about another recording.
std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

// Reads the hub's events from position 0 and keeps the state changes of one side in the order the
// hub returns them. A test can therefore check the whole sequence by index or just the latest
// state with back().
std::vector<CaptionEvent> states(CaptionHub& hub, Track side = Track::Ours) {
  std::vector<CaptionEvent> out;
  for (auto& e : captions_since(hub, 0))
    if (e.kind == CaptionEvent::Kind::State && e.side == side) out.push_back(e);
  return out;
}

// Picks the token requests out of the transport's request times by the end of the path. The tests
// subtract neighbouring entries to get the wait in seconds between two attempts.
std::vector<double> token_times(const testing::ModelTransport& t) {
  std::vector<double> out;
  for (auto& [path, at] : t.times())
    if (path.ends_with("/captions/token")) out.push_back(at);
  return out;
}

// Starts the side "ours" of the test recording, without the saver task.
std::shared_ptr<CaptionEntry> start_ours(CaptionRig& rig) {
  // The entry has to exist before captions are switched on for the session, so it is created
  // first, with one side.
  Track ours[] = {Track::Ours};
  auto e = caption_entry_get_or_create(*rig.hub, kSession, ours, {});
  captions_set_enabled(rig.hub, kSession, true);
  return e;
}

TEST(CaptionTokenReply, ReadsTokensAndEveryRefusal) {
  // The host is written with a capital V on purpose: the check below expects it in lower case, so
  // the URL must have been parsed and not merely stored.
  auto tok = read_token_reply(200, R"({"vendor":"assemblyai","wsUrl":"wss://V.example/live?t=1","expiresAt":"x","sessionMaxSec":600})");
  ASSERT_TRUE(std::holds_alternative<CaptionToken>(tok));
  auto& t = std::get<CaptionToken>(tok);
  EXPECT_EQ(t.vendor, "assemblyai");
  // An ASSERT, because the next line dereferences the optional URL.
  ASSERT_TRUE(t.ws_url);
  EXPECT_EQ(t.ws_url->host(), "v.example");
  EXPECT_EQ(t.session_max_sec, 600.0);
  // A sessionMaxSec of 0 reads as no limit given, not as a session of zero length. This reply also
  // shows that plain ws is accepted besides wss.
  EXPECT_FALSE(std::get<CaptionToken>(read_token_reply(200, R"({"vendor":"x","wsUrl":"ws://h/","sessionMaxSec":0})")).session_max_sec);
  // The mock vendor needs no wsUrl. For elevenlabs the same omission is a decode error in the
  // table below.
  EXPECT_TRUE(std::holds_alternative<CaptionToken>(read_token_reply(200, R"({"vendor":"mock"})")));

  using K = CaptionTokenError::Kind;
  struct Case {
    std::uint16_t status;
    std::string body;
    K kind;
    std::string text;
    std::optional<std::string> message;
    // Set just for the Refused rows, where the error carries the HTTP status. For the other kinds
    // the status is expected to stay 0, even though the reply had one.
    std::uint16_t refused = 0;
  };
  // The decode rows name the field that failed. In a 409, captions_elsewhere counts in either
  // "error" or "code", but not_recording counts in "error" alone; in "code" it ends as a plain
  // refusal. A 429 passes its message on for quota_exceeded and budget_exceeded and drops it for
  // slow_down.
  std::vector<Case> cases = {
      {200, "[]", K::Rejected, "decode: body"},
      {200, R"({"vendor":1})", K::Rejected, "decode: vendor"},
      {200, R"({"vendor":"elevenlabs"})", K::Rejected, "decode: wsUrl"},
      {200, R"({"vendor":"elevenlabs","wsUrl":"not a url"})", K::Rejected, "decode: wsUrl"},
      {200, R"({"vendor":"elevenlabs","wsUrl":"https://v.example/x"})", K::Rejected, "decode: wsUrl scheme"},
      {402, "", K::Refused, "", std::nullopt, 402},
      {403, "{}", K::Refused, "", std::nullopt, 403},
      {404, "{}", K::Refused, "", std::nullopt, 404},
      {409, R"({"error":"not_recording"})", K::NotRecording, ""},
      {409, R"({"error":"captions_elsewhere"})", K::CaptionsElsewhere, ""},
      {409, R"({"error":"other","code":"captions_elsewhere"})", K::CaptionsElsewhere, ""},
      {409, R"({"error":"other","code":"not_recording"})", K::Refused, "", std::nullopt, 409},
      {409, "not json", K::Refused, "", std::nullopt, 409},
      {429, R"({"error":"quota_exceeded","message":"Monthly budget used"})", K::RateLimited, "", "Monthly budget used"},
      {429, R"({"error":"budget_exceeded","message":"b"})", K::RateLimited, "", "b"},
      {429, R"({"error":"slow_down","message":"m"})", K::RateLimited, ""},
      {503, "", K::Transient, ""},
  };
  for (const auto& c : cases) {
    auto r = read_token_reply(c.status, c.body);
    ASSERT_TRUE(std::holds_alternative<CaptionTokenError>(r)) << c.status << " " << c.body;
    auto& e = std::get<CaptionTokenError>(r);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.text, c.text) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.status, c.refused) << c.body;
  }
  // Failures reported by the API client instead of a reply body map to the same kinds. A 400 keeps
  // its status as text, while a 502 and a network error are transient and so worth a quick retry.
  EXPECT_EQ(token_error_for(api::ApiError::not_signed_in()).text, "signed out");
  EXPECT_EQ(token_error_for(api::ApiError::http(400, "bad")).text, "HTTP 400");
  EXPECT_EQ(token_error_for(api::ApiError::http(502, "bad")).kind, K::Transient);
  EXPECT_EQ(token_error_for(api::ApiError::network("x")).kind, K::Transient);
  EXPECT_EQ(token_error_for(api::ApiError::unexpected("x")).text, "decode");
  EXPECT_EQ(token_error_for(api::ApiError::quota("q")).kind, K::RateLimited);
}

TEST(CaptionTokenReaction, RefusalsSwitchCaptionsOffForTheRecording) {
  struct Case {
    Reply reply;
    std::string line;
    // True for captions_elsewhere alone: there the transcript saver is closed too, since the
    // captions belong to another recording.
    bool saver_closed;
  };
  std::vector<Case> cases = {
      {CaptionsService::refusal(402), "captions ours: server said 402; captions off for this recording", false},
      {CaptionsService::refusal(403), "captions ours: server said 403; captions off for this recording", false},
      {CaptionsService::refusal(404), "captions ours: server said 404; captions off for this recording", false},
      {CaptionsService::refusal(409, "nope", "not_recording"),
       "captions ours: server said 409; captions off for this recording", false},
      {CaptionsService::refusal(409, "other", "captions_elsewhere"),
       "captions ours: server said 409 captions_elsewhere; captions come from another recording, off for this recording",
       true},
      // Right at the start, never connected, no wake from sleep: off at once.
      {CaptionsService::refusal(409, "not_recording"),
       "captions ours: server said 409 not_recording; captions off for this recording", false},
  };
  for (auto& c : cases) {
    CaptionRig rig;
    testing::LogCapture logs;
    // The answer is queued before the side starts, because switching captions on is what sets off
    // the token request.
    rig.service.push_token(c.reply);
    auto entry = start_ours(rig);
    ASSERT_TRUE(rig.run_until([&] { return logs.contains(sid_line(c.line)); }, 1s)) << c.line;
    // The entry may turn inactive a moment after the log line appears, so this polls instead of
    // checking once.
    ASSERT_TRUE(eventually([&] { return !entry->active.load(); }));
    EXPECT_FALSE(entry->enabled.load());
    EXPECT_EQ(states(*rig.hub, Track::Ours).back().state, CaptionState::Off);
    // The other side reports Off as well, although the entry was created with Ours alone: the
    // refusal holds for the whole recording.
    EXPECT_EQ(states(*rig.hub, Track::Theirs).back().state, CaptionState::Off);
    EXPECT_EQ(logs.contains(sid_line("captions save closed (captions elsewhere)")), c.saver_closed) << c.line;
    // Switching on again has no effect for this recording.
    captions_set_enabled(rig.hub, kSession, true);
    // 300 s is longer than the 120 s wait used after a rate limit, so a retry still pending would
    // show up here as a second request.
    rig.run_for(300s);
    EXPECT_EQ(rig.service.token_requests().size(), 1u) << c.line;
  }
}

TEST(CaptionTokenReaction, RateLimitAndRejectionWait120sWithoutGrowingTheCounter) {
  CaptionRig rig;
  testing::LogCapture logs;
  // The answers are used up in order: two rate limits, a token with an https URL that is rejected
  // for its scheme, then two transient failures. The default 403 ends the sequence.
  rig.service.push_token(CaptionsService::refusal(429, "quota_exceeded", {}, "Monthly budget used"));
  rig.service.push_token(CaptionsService::refusal(429, "other", {}, "ignored"));
  rig.service.push_token(CaptionsService::vendor_token("elevenlabs", "https://v.example/"));
  rig.service.push_token(CaptionsService::refusal(503));
  rig.service.push_token(CaptionsService::refusal(503));
  rig.service.set_default_token(CaptionsService::refusal(403));
  start_ours(rig);
  // The waits add up to 3 x 120 + 1 + 2 = 363 s, well inside the limit of 1000 s.
  ASSERT_TRUE(rig.run_until([&] { return logs.contains("server said 403"); }, 1000s));
  auto t = token_times(*rig.transport);
  // Five queued answers and the final 403 make six requests, hence five gaps to check.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_NEAR(t[1] - t[0], 120.0, 0.01);
  EXPECT_NEAR(t[2] - t[1], 120.0, 0.01);
  EXPECT_NEAR(t[3] - t[2], 120.0, 0.01);
  EXPECT_NEAR(t[4] - t[3], 1.0, 0.01);  // n was still 0
  // The first 503 raised the backoff counter, so the second wait doubles from 1 s to 2 s.
  EXPECT_NEAR(t[5] - t[4], 2.0, 0.01);
  EXPECT_TRUE(logs.contains(sid_line("captions ours: rate limited; retrying in 120s")));
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token rejected (decode: wsUrl scheme); retrying in 120s")));
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token unavailable; retrying in 1s")));
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token unavailable; retrying in 2s")));
  auto st = states(*rig.hub);
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st[0].state, CaptionState::Connecting);
  EXPECT_EQ(st[1].state, CaptionState::Unavailable);
  EXPECT_EQ(st[1].message, "Monthly budget used");
  // The second unavailable carries no message: an unchanged state is not repeated.
  EXPECT_EQ(st[2].state, CaptionState::Off);
}

// The rig is built signed out. Attempts fall at 0, 120 and 240 s, so a run of 250 s logs the
// rejection three times.
TEST(CaptionTokenReaction, SignedOutKeepsRetryingEvery120s) {
  CaptionRig rig(false);
  testing::LogCapture logs;
  start_ours(rig);
  rig.run_for(250s);
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token rejected (signed out); retrying in 120s")));
  EXPECT_EQ(logs.count("token rejected (signed out)"), 3u);
}

TEST(CaptionTokenReaction, NotRecordingAfterAWakeIsRetriedFor120s) {
  CaptionRig rig;
  testing::LogCapture logs;
  rig.service.set_default_token(CaptionsService::refusal(409, "not_recording"));
  Track ours[] = {Track::Ours};
  caption_entry_get_or_create(*rig.hub, kSession, ours, {});
  // The resume is noted before captions go on. Without it the same 409 switches captions off at
  // the first answer, as the last row of the refusal table shows.
  captions_note_resume(*rig.hub, kSession);
  captions_set_enabled(rig.hub, kSession, true);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains("server said 409 not_recording; captions off"); }, 300s));
  auto t = token_times(*rig.transport);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(std::round(t[i] - t[i - 1]));
  // The wait doubles up to a cap of 30 s. After seven waits 91 s have passed, still under 120, so
  // one more follows; the ninth request comes at 121 s and its refusal is final.
  EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_TRUE(logs.contains(
      sid_line("captions ours: server has no recent chunk yet (409 not_recording); retrying in 16s")));
}

TEST(CaptionTokenReaction, UnusableVendorBacksOffAndShowsUnavailable) {
  CaptionRig rig;
  testing::LogCapture logs;
  // The reply decodes well, but the side can't use this vendor. Unlike a rejected token, that
  // counts in the backoff, so the waits are 1 s and 2 s instead of 120 s.
  rig.service.push_token(Reply::json(200, R"({"vendor":"deepgram","wsUrl":"wss://d.example/"})"));
  rig.service.push_token(Reply::json(200, R"({"vendor":"deepgram","wsUrl":"wss://d.example/"})"));
  start_ours(rig);
  ASSERT_TRUE(rig.run_until([&] { return token_times(*rig.transport).size() == 3; }, 10s));
  auto t = token_times(*rig.transport);
  EXPECT_NEAR(t[1] - t[0], 1.0, 0.01);
  EXPECT_NEAR(t[2] - t[1], 2.0, 0.01);
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token unusable (vendor=deepgram)")));
  // The third request gets the service's own default answer, which ends in the mock state.
  EXPECT_EQ(states(*rig.hub).back().state, CaptionState::Mock);
}

// The vendor's name comes from a peer: the log keeps its first 120 characters.
TEST(CaptionTokenReaction, AnUnusableVendorsNameIsLoggedCut) {
  CaptionRig rig;
  testing::LogCapture logs;
  // Each "ä" takes two bytes in UTF-8, so the name reaches 100,000 bytes with 50,000 characters.
  std::string name;
  while (name.size() < 100'000) name += "ä";
  rig.service.push_token(Reply::json(200, R"({"vendor":")" + name + R"(","wsUrl":"wss://d.example/"})"));
  start_ours(rig);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains("token unusable"); }, 10s));
  // 120 characters are 240 bytes here, so a cut counted in bytes would fail the comparison.
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "ä";
  EXPECT_TRUE(logs.contains(sid_line("captions ours: token unusable (vendor=" + cut + ")")));
  // Checked on every captured line, so the long name can't slip through in some other message
  // either.
  for (const auto& l : logs.lines()) EXPECT_LT(l.message.size(), 1000u);
}

TEST(CaptionTokenReaction, StopDuringABackoffEndsTheTask) {
  CaptionRig rig;
  rig.service.set_default_token(CaptionsService::refusal(503));
  auto entry = start_ours(rig);
  // With 503 answers the requests fall at 0 and 1 s and the next would come at 3 s, so the removal
  // lands in the middle of the 2 s wait.
  rig.run_for(2s);
  auto before = rig.service.token_requests().size();
  auto removed = caption_entry_remove(*rig.hub, kSession);
  ASSERT_TRUE(removed);
  // The removed entry hands over the handles of its tasks. Each must finish within 2 s, which
  // shows that the stop interrupts the backoff.
  for (auto& h : removed->handles) EXPECT_TRUE(h.wait_blocking(2s));
  rig.run_for(600s);
  EXPECT_EQ(rig.service.token_requests().size(), before);
}

}  // namespace
}  // namespace vornu::captions
