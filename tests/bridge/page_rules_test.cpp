// Rules of the page commands that only show with the program's own recorder running: caption
// forwarding, the recording state's fields, the prompt stop, the recordings list while a session
// is busy, and a new account key waking detection.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/dispatch.hpp"
#include "app_start/recording_program.hpp"
#include "bridge_app.hpp"
#include "core/api/wire_time.hpp"
#include "core/captions/hub.hpp"
#include "core/recorder/recorder.hpp"
#include "core/store/session_store.hpp"
#include "support/log_capture.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::string compact_text(const json::Value& v) { return json::write(v, json::Layout::Compact); }
json::Value args_of(std::string_view text) { return *json::parse(text); }

class PageRules : public testing::RecordingProgram {
 protected:
  void begin() {
    start();
    ASSERT_TRUE(testing::BridgeApp::routed(s, server));
  }
  shell::headless::InvokeOutcome page(std::string_view command, std::string_view args = "{}") {
    return s.control().invoke("main", command, args_of(args), server.base_url() + "/app", 30s);
  }
  shell::headless::InvokeOutcome local(std::string_view command, std::string_view args = "{}") {
    return s.control().invoke("main", command, args_of(args), testing::BridgeApp::local("recordings.html"), 30s);
  }
  json::Value state_member(std::string_view key) {
    auto o = page("bridge_state");
    EXPECT_TRUE(o.resolved) << o.rejection;
    const json::Value* v = o.resolved ? o.value.find_last(key) : nullptr;
    return v ? *v : json::Value(std::string("(missing)"));
  }
  std::shared_ptr<state::Detection> detection() { return s.app()->try_state<state::Detection>(); }
  std::optional<std::string> recording_now() { return recording_session_id(*s.state()->recorder); }
};

// A page channel that keeps what it is sent.
class KeptChannel final : public shell::Channel {
 public:
  std::uint32_t id() const override { return 9; }
  shell::Result<> send(json::Value message) override {
    std::lock_guard lock(mutex_);
    const json::Value* seq = message.find_last("seq");
    if (seq && seq->is_number()) seqs_.push_back(*seq->as_number().to_u64());
    return {};
  }
  std::vector<std::uint64_t> seqs() const {
    std::lock_guard lock(mutex_);
    return seqs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> seqs_;
};

class KeptReply final : public shell::Reply {
 public:
  explicit KeptReply(std::shared_ptr<std::optional<std::string>> out) : out_(std::move(out)) {}
  void resolve(json::Value v) override { *out_ = json::write(v, json::Layout::Compact); }
  void reject(std::string text) override { *out_ = "!" + text; }

 private:
  std::shared_ptr<std::optional<std::string>> out_;
};

captions::CaptionEvent committed(std::string text) {
  captions::CaptionEvent e;
  e.kind = captions::CaptionEvent::Kind::Committed;
  e.session_id = "5e550001-0000-4000-8000-00000000000c";
  e.text = std::move(text);
  return e;
}

// The subscription runs on the program's own hub and runtime, from a window whose address the
// test moves without the main window's navigation hook (which ends the forwarding by itself),
// as a redirect the hook does not see would.
TEST_F(PageRules, CaptionsReachThePageOnceEachAndStopWhenThePageLeavesTheServer) {
  begin();
  auto hub = s.state()->recorder->captions->hub();
  ASSERT_TRUE(hub);
  auto window = std::make_shared<testing::PageWindow>("main", server.base_url() + "/app");
  auto channel = std::make_shared<KeptChannel>();
  bridge::Call call;
  call.app = s.app();
  call.window = window;
  call.name = "bridge_captions_subscribe";
  call.args = args_of(R"({"channel":"__CHANNEL__:9"})");
  call.channel = [channel](std::string_view) -> shell::Result<std::shared_ptr<shell::Channel>> { return channel; };
  call.state = s.state();
  auto answer = std::make_shared<std::optional<std::string>>();
  const auto& command = bridge::command_table().at("bridge_captions_subscribe");
  s.runtime.block_on(bridge::run_command(command, std::move(call), std::make_unique<KeptReply>(answer)));
  ASSERT_EQ(answer->value_or("(none)"), "null");
  // More than the broadcast holds, at once: the forwarding falls behind, catches up from the
  // history, and must not send again what it sent before.
  std::uint64_t last = 0;
  for (int i = 0; i < 1500; ++i) last = captions::captions_publish(*hub, committed("line " + std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    auto seqs = channel->seqs();
    return !seqs.empty() && seqs.back() == last;
  }, 60s));
  auto seqs = channel->seqs();
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << "at " << i;
  // The page is on a local page now: the next event is not sent, and the forwarding ends.
  ASSERT_TRUE(window->navigate(*url::Url::parse(testing::BridgeApp::local("settings.html"))));
  captions::captions_publish(*hub, committed("after leaving"));
  EXPECT_TRUE(logged("captions: page left the server origin; forwarding stopped"));
  EXPECT_EQ(channel->seqs().size(), seqs.size());
}

TEST_F(PageRules, AFailedStartAfterADoneSessionReportsNoSession) {
  begin();
  auto first = record();
  stop();
  ASSERT_TRUE(eventually([&] {
    auto status = recorder_status(*s.state()->recorder);
    return status.current && status.current->id == first &&
           status.current->state.kind == SessionState::Kind::Done;
  }, 120s)) << model.summary();
  EXPECT_EQ(state_member("sessionId").as_string(), first);
  // The service refuses the next start: the page sees the failure and no session.
  server.route("POST", "/api/recordings", testing::Reply::json(500, R"({"error":"down"})"));
  auto st = s.state();
  auto refused = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(refused.kind, StartOutcome::Kind::Failed);
  EXPECT_FALSE(state_member("error").is_null());
  for (auto key : {"sessionId", "meetingId", "startedAt"}) EXPECT_TRUE(state_member(key).is_null()) << key;
  EXPECT_EQ(compact_text(state_member("chunks")), "0");
}

TEST_F(PageRules, TalkingWhileMutedIsShownOnlyWithTheAlertOn) {
  begin();
  record();
  auto& r = *s.state()->recorder;
  ASSERT_TRUE(page("bridge_muted_talk_set", R"({"enabled":false})").resolved);
  ASSERT_TRUE(page("bridge_set_muted", R"({"muted":true})").resolved);
  // The microphone plays noise at -30 dBFS: speech is heard on the muted track.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.mic_levels->mutex);
    return r.mic_levels->value.speech_heard;
  }, 30s));
  EXPECT_EQ(compact_text(state_member("muted")), "true");
  EXPECT_EQ(compact_text(state_member("mutedTalking")), "false");
  ASSERT_TRUE(page("bridge_muted_talk_set", R"({"enabled":true})").resolved);
  EXPECT_EQ(compact_text(state_member("mutedTalking")), "true");
  stop();
}

TEST_F(PageRules, APromptsStartTimeKeepsItsOffsetAndDropsTrailingZeros) {
  testing::HeldDetectionTick held;
  testing::WithoutBackgroundWork quiet;  // no refresh withdraws the test's prompt
  begin();
  struct Case {
    std::string wire;
    std::string shown;
  };
  const Case cases[] = {
      {"2026-03-04T10:00:00.500+09:00", "2026-03-04T10:00:00.5+09:00"},
      {"2026-03-04T10:00:00.120000Z", "2026-03-04T10:00:00.12Z"},
      {"2026-03-04T10:00:00.000-05:30", "2026-03-04T10:00:00-05:30"},
      {"2026-03-04T10:00:00.123456789Z", "2026-03-04T10:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    api::UpcomingMeeting m;
    m.id = "aa000000-0000-4000-8000-0000000000b1";
    m.title = "Planning";
    auto at = api::parse_wire_time(c.wire);
    ASSERT_TRUE(at) << c.wire;
    m.startsAt = *at;
    detection()->with_state([&](DetectionState& d) {
      d.pending_prompt = PendingPrompt{"calendar-" + m.id, m, false, false, CallApp::Zoom};
    });
    auto prompt = state_member("prompt");
    ASSERT_TRUE(prompt.is_object()) << c.wire;
    EXPECT_EQ(prompt.find_last("startsAt")->as_string(), c.shown) << c.wire;
  }
}

TEST_F(PageRules, StopFromAPromptThatIsNotAnAutoStartNoticeLeavesTheRecording) {
  testing::HeldDetectionTick held;
  testing::WithoutBackgroundWork quiet;  // no refresh withdraws the test's prompt
  begin();
  shell::WindowOptions o;
  o.label = "prompt-calendar-1";
  o.url = "prompt.html";
  ASSERT_TRUE(s.app()->create_window(o));
  auto session = record();
  auto stop_from_prompt = [&] {
    return s.control().invoke("prompt-calendar-1", "local_prompt_stop", args_of(R"({"id":"calendar-1"})"),
                              testing::BridgeApp::local("prompt.html"), 30s);
  };
  auto pending = [&] { return detection()->with_state([](DetectionState& d) { return d.pending_prompt.has_value(); }); };
  // A question (not an auto-start notice): the stop is not its answer.
  detection()->with_state([](DetectionState& d) {
    d.pending_prompt = PendingPrompt{"calendar-1", std::nullopt, false, false, CallApp::Zoom};
  });
  ASSERT_TRUE(stop_from_prompt().resolved);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(pending());
  EXPECT_EQ(recording_now(), session);
  // The same prompt as an auto-start notice: the stop takes it and ends the recording.
  detection()->with_state([](DetectionState& d) { d.pending_prompt->auto_start = true; });
  ASSERT_TRUE(stop_from_prompt().resolved);
  EXPECT_TRUE(eventually([&] { return !pending() && !recording_now(); }, 60s));
}

TEST_F(PageRules, ARecordingTheRecorderIsBusyWithIsNotOfferedForRetry) {
  begin();
  auto session = record();
  // Its record says the service failed it (an earlier run's mark), while this run records it.
  auto st = s.state();
  auto rec = store_load_session(*st->sessions, session);
  ASSERT_TRUE(rec);
  rec->phase = SessionPhase::Failed;
  rec->server_failed = true;
  ASSERT_TRUE(store_save_session(*st->sessions, *rec));
  auto list = local("local_recordings");
  ASSERT_TRUE(list.resolved) << list.rejection;
  ASSERT_EQ(list.value.as_array().size(), 1u) << compact_text(list.value);
  const auto& row = list.value.as_array()[0];
  EXPECT_EQ(row.find_last("phase")->as_string(), "busy");
  EXPECT_EQ(compact_text(*row.find_last("retryable")), "false");
  stop();
}

TEST_F(PageRules, ANewAccountKeyWakesDetectionAtOnce) {
  begin();
  auto upcoming_gets = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == "/api/meetings/upcoming") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return upcoming_gets() >= 1; }, 30s));
  ASSERT_TRUE(passes.wait());
  auto before = upcoming_gets();
  detection()->signed_out.store(true);
  auto set = local("local_set_api_key", R"({"key":"vk_page_rules_second"})");
  ASSERT_TRUE(set.resolved) << set.rejection;
  EXPECT_FALSE(detection()->signed_out.load());
  // The refresh runs now, not at its next scheduled time minutes away.
  EXPECT_TRUE(eventually([&] { return upcoming_gets() > before; }, 20s));
}

}  // namespace
}  // namespace vornu
