// bridge_state and the small state commands, as the service's page gets them.
#include <gtest/gtest.h>

#include "app/shell/background.hpp"

#include "bridge_app.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"

namespace vornu {
namespace {

// The compact layout has no line breaks or blanks between tokens, so a comparison with one literal
// pins the key order and number format as well as the values.
std::string compact(const json::Value& v) { return json::write(v, json::Layout::Compact); }

// Nothing is recorded between the start and the call, so the reply shows null ids and -90.0 for
// the four levels. The whole object is compared as text: a key that is added, dropped or moved
// fails here.
TEST(BridgeState, BeforeAnyRecordingItIsTheIdleObjectExactly) {
  testing::BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  auto r = b.call("bridge_state");
  ASSERT_TRUE(r.resolved) << r.rejection;
  EXPECT_EQ(compact(r.value),
            R"({"enabled":true,"external":false,"recording":false,"meetingId":null,"sessionId":null,)"
            R"("startedAt":null,"chunks":0,"uploaded":0,"level":{"ours":-90.0,"theirs":-90.0,"mic":-90.0,)"
            R"("computer":-90.0},"error":null,"notice":null,"muted":false,"mutedTalking":false,)"
            R"("theirsMuted":false,"theirsSounding":false,"micSilent":false,"prompt":null})");
}

TEST(BridgeState, APendingQuestionIsShownAndAnAutoStartNoticeIsNot) {
  // The prompt is the test's: no detection pass closes it meanwhile.
  auto saved = background::tasks();
  // The replacement goes in before the app is built and started, so a pass that begins with the
  // app already finds this task, which returns at once.
  background::tasks().detection_tick = [](shell::App) -> rt::Task<void> { co_return; };
  // background::tasks() is shared state that outlives the test, so the destructor puts the copy
  // back even when an ASSERT returns early. Declared before b, restore is destroyed after it, and
  // the app is gone before the earlier tasks return.
  struct Restore {
    background::BackgroundTasks saved;
    ~Restore() { background::tasks() = saved; }
  } restore{saved};
  testing::BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  auto d = b.app.app()->try_state<state::Detection>();
  d->with_state([](DetectionState& s) { s.pending_prompt = PendingPrompt{"mic-zoom-1", std::nullopt, true, false, CallApp::Zoom}; });
  auto r = b.call("bridge_state");
  EXPECT_EQ(compact(*r.value.find_last("prompt")),
            R"({"id":"mic-zoom-1","meetingId":null,"title":"New note","trigger":"mic","app":"zoom","startsAt":null})");
  // With the flag set the prompt stays stored and the reply alone hides it, so the dismiss calls
  // below still have something to find by id.
  d->with_state([](DetectionState& s) { s.pending_prompt->auto_start = true; });
  EXPECT_TRUE(b.call("bridge_state").value.find_last("prompt")->is_null());
  // Dismissing it takes it out; a wrong id leaves it.
  EXPECT_TRUE(b.call("bridge_dismiss_prompt", *json::parse(R"({"id":"mic-zoom-2"})")).resolved);
  // A wrong id resolves just as the right one does, so the reply cannot tell the two apart and the
  // stored state is read instead.
  EXPECT_TRUE(d->with_state([](DetectionState& s) { return s.pending_prompt.has_value(); }));
  EXPECT_TRUE(b.call("bridge_dismiss_prompt", *json::parse(R"({"id":"mic-zoom-1"})")).resolved);
  EXPECT_FALSE(d->with_state([](DetectionState& s) { return s.pending_prompt.has_value(); }));
}

// The page's words for why the computer audio fell back, while a recording runs.
TEST(BridgeState, ComputerAudioFallBackInThePagesWords) {
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_state_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto r = s.state()->recorder;
  ASSERT_TRUE(r);
  // Anything but Started ends the test here, because the cases below need a running recording to
  // report on.
  auto started = s.runtime.block_on(start_session(r, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
  const auto page = server.base_url() + "/app";
  struct Case {
    std::optional<FallbackReason> reason;
    std::string want;  // the computerAudio object
  } cases[] = {
      {FallbackReason::Missing, R"({"source":"output","fellBack":"missing"})"},
      {FallbackReason::NoMeetingApp, R"({"source":"output","fellBack":"no-meeting-app"})"},
      {FallbackReason::DefaultChanged, R"({"source":"output","fellBack":"default-changed"})"},
      {std::nullopt, R"({"source":"output"})"},
  };
  for (const auto& c : cases) {
    {
      // The block ends the lock before the command is invoked. A reply that takes the same mutex
      // to read this value would otherwise wait on the thread that is waiting for it.
      std::lock_guard lock(r->computer_audio.mutex);
      // The status is written directly, so no real device has to vanish or change. With no reason,
      // the fellBack key is left out of the reply rather than given as null.
      r->computer_audio.value = ComputerAudioStatus{"output", c.reason};
    }
    auto reply = s.control().invoke("main", "bridge_state", json::Value(json::Object{}), page);
    ASSERT_TRUE(reply.resolved) << reply.rejection;
    auto audio = reply.value.find_last("computerAudio");
    ASSERT_TRUE(audio) << compact(reply.value);
    EXPECT_EQ(compact(*audio), c.want);
  }
  // Stopping comes before the locals are destroyed, so the app and the server are both still there
  // while the recording ends.
  s.runtime.block_on(stop_recording(r));
}

// The microphone consent as the three consent keys give it: a key or value that is missing on
// the way (either "not found" code) is absent; any other failure makes the state unknown.
TEST(PageCommands, MicrophonePermissionFromTheConsentKeys) {
  testing::BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  using platform::Hive;
  using platform::RegError;
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
  const std::string unpackaged = key + "\\NonPackaged";
  // The user's value is compared without regard to case or surrounding spaces: u" deny " gives
  // "denied". A key that cannot be read outranks the value: with AccessDenied on NonPackaged,
  // u"Deny" gives "unknown", not "denied".
  struct Case {
    const char* name;
    std::optional<std::u16string> user_value;      // HKCU's value, none: absent
    std::optional<RegError> machine_failure;       // HKLM's key
    std::optional<RegError> unpackaged_failure;    // HKCU's NonPackaged key
    const char* want;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "granted"},
      {"denied by the user", u"Deny", std::nullopt, std::nullopt, "denied"},
      {"machine key path missing", std::nullopt, RegError::PathNotFound, std::nullopt, "granted"},
      {"machine key path missing, user denies", u" deny ", RegError::PathNotFound, std::nullopt, "denied"},
      {"unpackaged key path missing, user allows", u"Allow", std::nullopt, RegError::PathNotFound, "granted"},
      {"unpackaged key denied to us", u"Deny", std::nullopt, RegError::AccessDenied, "unknown"},
  };
  for (const auto& c : cases) {
    auto& reg = b.app.registry;
    // A row without a failure still makes the key answer NotFound, so the user's value alone
    // decides. One app serves all rows, so both failures are set anew in each pass, or an earlier
    // row's would carry over.
    reg.fail_key(Hive::LocalMachine, key, c.machine_failure.value_or(RegError::NotFound));
    reg.fail_key(Hive::CurrentUser, unpackaged, c.unpackaged_failure.value_or(RegError::NotFound));
    // An absent value has to be removed, since the previous row may have left one behind.
    if (c.user_value) reg.set_sz(Hive::CurrentUser, key, "Value", *c.user_value);
    else reg.remove(Hive::CurrentUser, key, "Value");
    auto r = b.call("bridge_permissions_get");
    ASSERT_TRUE(r.resolved) << c.name << " " << r.rejection;
    EXPECT_EQ(compact(r.value), std::string(R"({"microphone":")") + c.want + R"("})") << c.name;
  }
}

TEST(PageCommands, SettingsLanguageAndPermissionsAnswerAsThePageExpects) {
  testing::BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  testing::LogCapture logs;
  struct Case {
    std::string command;
    std::string args;
    bool resolved;
    std::string reply;  // compact JSON, or the rejection
  };
  // The rows share one app and run in order, so a get shows what the set before it stored. Bad
  // input is handled in two ways: bridge_muted_talk_set rejects the number 1, while
  // bridge_speaker_names_set resolves for the string "true", keeps the old setting and reports it.
  // An empty microphone id is rejected, whereas null clears the choice. Without a recording, the
  // two mute commands resolve but report false.
  const Case cases[] = {
      {"bridge_setup_get", "{}", true, R"({"done":false})"},
      {"bridge_setup_complete", "{}", true, R"({"done":true})"},
      {"bridge_setup_complete", "{}", true, R"({"done":true})"},
      {"bridge_setup_get", "{}", true, R"({"done":true})"},
      {"bridge_muted_talk_set", R"({"enabled":1})", false, "bad value"},
      {"bridge_muted_talk_set", R"({"enabled":false})", true, R"({"enabled":false,"permission":"none"})"},
      {"bridge_muted_talk_get", "{}", true, R"({"enabled":false,"permission":"none"})"},
      {"bridge_speaker_names_set", R"({"enabled":"true"})", true,
       R"({"supported":true,"enabled":false,"permission":"none"})"},
      {"bridge_speaker_names_set", R"({"enabled":true})", true, R"({"supported":true,"enabled":true,"permission":"none"})"},
      {"bridge_mic_select", R"({"id":""})", false, "bad value"},
      {"bridge_mic_select", R"({"id":"mic-9"})", true, R"({"id":"mic-9"})"},
      {"bridge_mic_selected", "{}", true, R"({"id":"mic-9"})"},
      {"bridge_mic_select", R"({"id":null})", true, R"({"id":null})"},
      {"bridge_system_audio_set_source", R"({"source":"Meeting-app"})", false, "bad value"},
      {"bridge_system_audio_set_source", R"({"source":"output:"})", false, "bad value"},
      {"bridge_system_audio_set_source", R"({"source":"output:out-7"})", true, R"({"source":"output:out-7"})"},
      {"bridge_system_audio_source", "{}", true, R"({"source":"output:out-7"})"},
      {"bridge_set_language", R"({"lang":"JA"})", false, "unknown language"},
      {"bridge_set_language", R"({"lang":"ja"})", true, "null"},
      {"bridge_language", "{}", true, R"({"lang":"ja"})"},
      {"bridge_permissions_request", R"({"kind":"camera"})", false, "bad request"},
      {"bridge_permissions_get", "{}", true, R"({"microphone":"granted"})"},
      {"bridge_set_muted", R"({"muted":true})", true, R"({"muted":false})"},
      {"bridge_set_theirs_muted", R"({"muted":true})", true, R"({"theirsMuted":false})"},
      {"bridge_captions_since", R"({"seq":0})", true, "[]"},
      {"bridge_open_in_browser", R"({"url":"mailto:a@b.example"})", false, "not allowed from this page"},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.command, *json::parse(c.args));
    EXPECT_EQ(r.resolved, c.resolved) << c.command << " " << c.args << " " << r.rejection;
    EXPECT_EQ(r.resolved ? compact(r.value) : r.rejection, c.reply) << c.command << " " << c.args;
  }
  // Taken after the last row, the snapshot holds the final value of each setting: "mic-9" was
  // chosen and then cleared by null, so the id is absent.
  auto s = b.app.state()->settings->snapshot();
  EXPECT_TRUE(s.app_setup_done);
  // The command ran twice and both calls resolved, yet the line is logged once: the repeat finds
  // the setup already done.
  EXPECT_EQ(logs.count("app setup: done on this PC"), 1u);
  EXPECT_TRUE(s.speaker_tags);
  EXPECT_TRUE(logs.contains("speaker tags: setting on (web settings)"));
  EXPECT_TRUE(logs.contains("bridge_speaker_names_set ignored: not a boolean"));
  EXPECT_EQ(s.mic_device_id, std::nullopt);
  EXPECT_EQ(s.system_audio_source, "output:out-7");
  // The log names the kind of source and leaves out the device id, so "output:out-7" appears as
  // "output".
  EXPECT_TRUE(logs.contains("computer audio source: output"));
  EXPECT_FALSE(logs.contains("out-7"));
  EXPECT_EQ(s.vornu_lang, "ja");
  EXPECT_TRUE(logs.contains("bridge_open_in_browser refused: not a page of the server"));
  // Only the server's own pages open in the browser.
  auto opened = b.call("bridge_open_in_browser", json::Value(json::Object{{"url", json::Value(b.page("/x?y=1"))}}));
  EXPECT_TRUE(opened.resolved) << opened.rejection;
  EXPECT_EQ(b.app.control().opened().back(), b.page("/x?y=1"));
}

}  // namespace
}  // namespace vornu
