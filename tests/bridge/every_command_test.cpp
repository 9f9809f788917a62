// Every command the permission manifest grants, called through the shell's invoke path from the
// window and page it is granted to, with arguments it takes, against the program's own recorder:
// each answers in time with its own value or refusal, and nothing it does breaks the program.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/main_window.hpp"
#include "app_start/recording_program.hpp"
#include "bridge_app.hpp"
#include "core/recorder/recorder.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Who may call: the window's label and the page it shows.
enum class Caller { ServerPage, LocalPage, Prompt, Presence, MutedHint, Tour };

// One step of a run in which the order counts, because a row works on the state that earlier rows
// left. A '|' in the answer separates alternatives, so "null|!not found" accepts either of the
// two.
struct CommandRow {
  std::string command;
  Caller caller;
  // The text "$session" stands for an object with the recording's id, which is not known yet when
  // the table is built; the loop puts it in just before the call.
  std::string args;  // the JSON object of the call
  // The answer: compact JSON of the value; "!text" for a refusal with that text; "*" for any value.
  std::string answer;
  // Checked once the command answered (the state it leaves), when the row has one.
  std::function<void()> after = nullptr;
};

// Runs the real recorder on simulated sound devices behind the shell's invoke path. SetUp prepares
// the devices and windows, and call() turns a row's caller into the window label and page address
// that the gates look at.
class EveryCommand : public testing::RecordingProgram {
 protected:
  void SetUp() override {
    // The second microphone gives bridge_mic_select something to switch to. It is not the default,
    // and the device list expected in the rows relies on that.
    s.audio->add_endpoint(testing::sim_endpoint("mic-2", platform::audio::DataFlow::Capture, -20), false);
    start();
    ASSERT_TRUE(testing::BridgeApp::routed(s, server));
    // These labels are the ones call() uses for the prompt, presence and muted-hint rows. The
    // prompt's label begins with "prompt-", as its gate demands.
    for (auto [label, page] : {std::pair{"prompt-calendar-1", "prompt.html"}, std::pair{"presence", "presence.html"},
                               std::pair{"muted-hint", "muted.html"}}) {
      shell::WindowOptions o;
      o.label = label;
      o.url = page;
      ASSERT_TRUE(s.app()->create_window(o));
    }
  }

  std::string local(std::string_view file) const { return std::string(shell::local_origin) + "/" + std::string(file); }

  // Both the rows and the checks that run after them come through here, so a follow-up question
  // passes the same permission list and gate as the command itself.
  shell::headless::InvokeOutcome call(const CommandRow& row) {
    auto args = json::parse(row.args);
    EXPECT_TRUE(args) << row.args;
    // The defaults are the server page's. A local page changes the address alone, since it is
    // shown in the main window too; the other callers change both label and address.
    std::string label = "main";
    std::string page = server.base_url() + "/app";
    switch (row.caller) {
      case Caller::ServerPage: break;
      case Caller::LocalPage: page = local("settings.html"); break;
      case Caller::Prompt: label = "prompt-calendar-1", page = local("prompt.html"); break;
      case Caller::Presence: label = "presence", page = local("presence.html"); break;
      case Caller::MutedHint: label = "muted-hint", page = local("muted.html"); break;
      case Caller::Tour: label = "tour", page = server.base_url() + "/tour/play"; break;
    }
    // Looked up on each call and not once in SetUp, because windows can come and go as the rows
    // run.
    if (!s.control().window_state(label)) {
      // The tour window of a tour that has ended: a window of that label on the tour's page.
      shell::WindowOptions o;
      o.label = label;
      o.url = page;
      EXPECT_TRUE(s.app()->create_window(o));
    }
    // A bound a busy machine keeps: the slowest command waits on its blocking pool.
    return s.control().invoke(label, row.command, std::move(*args), page, 30s);
  }

  // The recorder has a session id just while a recording runs, so the presence of an id serves as
  // the test for recording.
  bool recording() { return recording_session_id(*s.state()->recorder).has_value(); }
};

// Puts an outcome into one string that can be compared with a row. Compact JSON cannot begin with
// "!", so a refusal is not mistaken for a value: the refusal recording becomes !recording, while
// the string value would be "recording" in quotes. A missing answer is handled first, as there is
// neither a value nor a rejection to show then.
std::string outcome_text(const shell::headless::InvokeOutcome& o) {
  if (!o.answered) return "(no answer)";
  if (!o.resolved) return "!" + o.rejection;
  return json::write(o.value, json::Layout::Compact);
}

// The whole table runs against one program, so this also checks that the commands get along: what
// one leaves behind must not break those that follow.
TEST_F(EveryCommand, EachAnswersWithItsOwnValueOrRefusal) {
  const std::string meeting = "aa000000-0000-4000-8000-0000000000a1";
  // Well formed, but no recording has it. The retry therefore gets as far as the server's "unknown
  // session", and the discard answers false instead of failing.
  const std::string unknown = "0b5e2d1c-1111-4aaa-8bbb-00000000000f";
  // Empty until the check after bridge_start fills it. The lambdas below hold it by reference; a
  // copy taken while the table is built would stay empty.
  std::string session;  // the recording that bridge_start starts
  // A meter on noise at -30 / -24 dBFS shows a level above silence soon after it starts.
  auto level_rises = [this](std::string command) {
    // The command is copied into the returned function, which runs long after level_rises has
    // returned.
    return [this, command] {
      // The level may still be zero right after the monitor starts, so it is polled. A refused
      // call or an answer without a level counts as "not yet" and is tried again until the time is
      // up.
      EXPECT_TRUE(eventually([&] {
        auto o = call({command, Caller::ServerPage, "{}", "*"});
        auto v = o.resolved ? o.value.find_last("level") : nullptr;
        return v && v->is_number() && *v->as_number().to_f64() > 0.0;
      }, 20s)) << command << " stays at silence";
    };
  };
  auto recording_goes_on = [this, &session] {
    // The log line shows that the switch took place; without it, a recording that ignored the
    // choice would pass as well.
    EXPECT_TRUE(logged("session " + session + ": microphone switched to the chosen device"));
    // A failed switch could end the recording a moment later, so a check made at once might still
    // see it running.
    std::this_thread::sleep_for(1s);
    // The id is compared, not just its presence, so a recording that was ended and started anew
    // fails too.
    EXPECT_EQ(recording_session_id(*s.state()->recorder), session) << "the choice ended the recording";
  };
  auto stays_recording = [this, &session] {
    EXPECT_EQ(recording_session_id(*s.state()->recorder), session);
  };
  using C = Caller;
  // The order carries meaning. The monitors and meters are tried before bridge_start, because
  // during a recording the same monitor calls answer "recording". bridge_setup_get is asked before
  // bridge_setup_complete turns its answer to true. A source that was set is cleared again by a
  // call without arguments, and the chosen microphone is cleared in the same way after
  // bridge_stop. The two mutes are undone before the recording ends. The rows for the key, sign-in
  // and consent come last, since they change what the program may do.
  std::vector<CommandRow> rows = {
      {"bridge_state", C::ServerPage, "{}", "*"},
      {"bridge_language", C::ServerPage, "{}", R"({"lang":"en"})"},
      {"bridge_set_language", C::ServerPage, R"({"lang":"en"})", "null"},
      {"bridge_mic_devices", C::ServerPage, "{}",
       R"([{"id":"mic-2","name":"mic-2","isDefault":false},{"id":"mic-1","name":"mic-1","isDefault":true}])"},
      {"bridge_mic_selected", C::ServerPage, "{}", R"({"id":null})"},
      {"bridge_mic_monitor", C::ServerPage, R"({"id":"mic-1"})", "null", level_rises("bridge_mic_level")},
      {"bridge_mic_level", C::ServerPage, "{}", "*"},
      {"bridge_mic_stop", C::ServerPage, "{}", "null"},
      {"bridge_system_audio_outputs", C::ServerPage, "{}", R"([{"id":"out-1","name":"out-1","isDefault":true}])"},
      {"bridge_system_audio_output", C::ServerPage, "{}", R"({"name":"out-1"})"},
      {"bridge_system_audio_source", C::ServerPage, "{}", R"({"source":null})"},
      {"bridge_system_audio_set_source", C::ServerPage, R"({"source":"output:out-1"})", R"({"source":"output:out-1"})"},
      {"bridge_system_audio_monitor", C::ServerPage, "{}", R"({"output":"out-1"})",
       level_rises("bridge_system_audio_level")},
      {"bridge_system_audio_level", C::ServerPage, "{}", "*"},
      {"bridge_system_audio_stop", C::ServerPage, "{}", "null"},
      {"bridge_system_audio_set_source", C::ServerPage, "{}", R"({"source":null})"},
      {"bridge_muted_talk_get", C::ServerPage, "{}", R"({"enabled":true,"permission":"none"})"},
      {"bridge_muted_talk_set", C::ServerPage, R"({"enabled":true})", R"({"enabled":true,"permission":"none"})"},
      {"bridge_speaker_names_get", C::ServerPage, "{}", R"({"supported":true,"enabled":false,"permission":"none"})"},
      {"bridge_speaker_names_set", C::ServerPage, R"({"enabled":true})",
       R"({"supported":true,"enabled":true,"permission":"none"})"},
      {"bridge_setup_get", C::ServerPage, "{}", R"({"done":false})"},
      {"bridge_setup_complete", C::ServerPage, "{}", R"({"done":true})"},
      {"bridge_permissions_get", C::ServerPage, "{}", R"({"microphone":"granted"})"},
      {"bridge_permissions_request", C::ServerPage, R"({"kind":"microphone"})", R"({"state":"granted"})"},
      {"bridge_open_tray_settings", C::ServerPage, "{}", "null"},
      {"bridge_open_in_browser", C::ServerPage, R"({"url":")" + server.base_url() + R"(/meetings"})", "null"},
      {"bridge_captions_set_enabled", C::ServerPage, R"({"enabled":true})", "null"},
      {"bridge_captions_since", C::ServerPage, R"({"seq":0})", "[]"},
      {"bridge_captions_subscribe", C::ServerPage, R"({"channel":"__CHANNEL__:7"})", "null"},
      {"bridge_accept_prompt", C::ServerPage, R"({"id":"calendar-1"})", "null"},
      {"bridge_dismiss_prompt", C::ServerPage, R"({"id":"calendar-1"})", "null"},
      // A recording: the microphone moves over to the chosen device and the recording goes on;
      // the meters stay off; mute answers with the recording's state.
      {"bridge_start", C::ServerPage, "{}", "null",
       [&] {
         // The command answers before the recorder is running, so the start is waited for.
         // ASSERT_TRUE leaves this function when the wait fails, which keeps the next line from
         // reading an id that is not there.
         ASSERT_TRUE(eventually([&] { return recording(); }, 60s));
         session = *recording_session_id(*s.state()->recorder);
       }},
      {"bridge_mic_select", C::ServerPage, R"({"id":"mic-2"})", R"({"id":"mic-2"})", recording_goes_on},
      {"bridge_mic_monitor", C::ServerPage, "{}", "!recording", stays_recording},
      {"bridge_system_audio_monitor", C::ServerPage, "{}", "!recording", stays_recording},
      {"bridge_mic_level", C::ServerPage, "{}", R"({"level":0.0})"},
      {"bridge_set_muted", C::ServerPage, R"({"muted":true})", R"({"muted":true})"},
      {"bridge_set_theirs_muted", C::ServerPage, R"({"muted":true})", R"({"theirsMuted":true})"},
      {"bridge_state", C::ServerPage, "{}", "*",
       [&] {
         // The row's own answer is not handed to this check, so the state is asked for once more.
         // It must name the session that bridge_start began, after the microphone switch and the
         // refused monitors.
         auto o = call({"bridge_state", C::ServerPage, "{}", "*"});
         EXPECT_EQ(json::write(*o.value.find_last("recording"), json::Layout::Compact), "true");
         EXPECT_EQ(o.value.find_last("sessionId")->as_string(), session);
       }},
      {"local_presence_open", C::Presence, "{}", "null"},
      {"local_muted_open", C::MutedHint, "{}", "null"},
      {"local_muted_unmute", C::MutedHint, "{}", "null"},
      {"local_muted_close", C::MutedHint, "{}", "null"},
      {"bridge_set_muted", C::ServerPage, R"({"muted":false})", R"({"muted":false})"},
      {"bridge_set_theirs_muted", C::ServerPage, R"({"muted":false})", R"({"theirsMuted":false})"},
      {"local_prompt", C::Prompt, "{}", "null"},
      {"local_prompt_menu", C::Prompt, R"({"open":true,"height":120})", "null"},
      {"local_prompt_settings", C::Prompt, "{}", "null"},
      {"local_prompt_open_vornu", C::Prompt, R"({"id":"calendar-1"})", "null"},
      {"local_prompt_join", C::Prompt, R"({"id":"calendar-1"})", "null"},
      {"local_prompt_accept", C::Prompt, R"({"id":"calendar-1"})", "null"},
      {"local_prompt_dismiss", C::Prompt, R"({"id":"calendar-1"})", "null"},
      {"local_prompt_stop", C::Prompt, R"({"id":"calendar-1"})", "null", stays_recording},
      {"bridge_stop", C::ServerPage, "{}", "null",
       [&] { EXPECT_TRUE(eventually([&] { return !recording(); }, 60s)); }},
      {"bridge_mic_select", C::ServerPage, "{}", R"({"id":null})"},
      {"local_status", C::LocalPage, "{}", "*"},
      {"local_strings", C::LocalPage, "{}", "*"},
      {"local_settings", C::LocalPage, "{}", "*"},
      {"local_recordings", C::LocalPage, "{}", "*"},
      {"local_open_folder", C::LocalPage, "$session", "null"},
      {"local_retry_on_server", C::LocalPage, R"({"id":")" + unknown + R"("})",
       "!The server refused the request: unknown session"},
      {"local_discard", C::LocalPage, R"({"id":")" + unknown + R"("})", "false"},
      {"local_set_keep_originals", C::LocalPage, R"({"keep":true})", "null"},
      {"local_set_detection_setting", C::LocalPage, R"({"name":"notifyOnCalls","on":true})", "null"},
      // The notices file is part of an installed program; a build tree may lack it.
      {"local_open_licences", C::LocalPage, "{}", "null|!not found"},
      {"local_open_policies", C::LocalPage, "{}", "null"},
      {"local_open_privacy_settings", C::LocalPage, "{}", "null"},
      {"local_open_server", C::LocalPage, "{}", "null"},
      {"local_install_update", C::LocalPage, "{}", "!updates are not configured in this build"},
      {"bridge_tour_play", C::ServerPage,
       R"({"meetingId":")" + meeting + R"(","url":")" + server.base_url() + R"(/tour/play"})", "null",
       [&] { EXPECT_TRUE(eventually([&] { return recording(); }, 60s)); }},
      {"bridge_tour_ended", C::Tour, "{}", "null",
       [&] { EXPECT_TRUE(eventually([&] { return !recording(); }, 60s)); }},
      {"bridge_tour_close", C::Tour, "{}", "null"},
      {"local_set_api_key", C::LocalPage, R"({"key":"vk_every_command_second"})", "null"},
      {"local_remove_api_key", C::LocalPage, "{}", "null"},
      {"local_sign_in", C::LocalPage, "{}", "null"},
      {"bridge_sign_in", C::ServerPage, "{}", "null"},
      {"local_accept_consent", C::LocalPage, "{}", "null"},
      {"local_decline_consent", C::LocalPage, "{}", "null"},
  };

  // The table covers the manifest: a command added without a row fails here.
  std::set<std::string> covered;
  // Several commands have more than one row, such as bridge_state and bridge_mic_select; the set
  // folds them into one name each.
  for (const auto& r : rows) covered.insert(r.command);
  const auto& manifest = shell::builtin_acl_commands();
  EXPECT_EQ(covered, std::set<std::string>(manifest.begin(), manifest.end()));

  // A copy of the row, because the next line may rewrite its arguments.
  for (auto row : rows) {
    // By now the row of bridge_start has run and session holds the id. Filled in while the table
    // was built, it would have been empty.
    if (row.args == "$session") row.args = R"({"id":")" + session + R"("})";
    SCOPED_TRACE(row.command + " " + row.args);
    auto o = call(row);
    // Ends the test at once: after a command that hangs, the state the later rows build on is
    // unknown.
    ASSERT_TRUE(o.answered) << "no answer within the bound";
    auto got = outcome_text(o);
    // These three answers mean that the call did not reach the command's body. They are checked by
    // name so that a failure shows where it stopped: at the dispatcher, the permission list or the
    // gate.
    EXPECT_NE(got, "!Command " + row.command + " not found");
    EXPECT_NE(got, "!Command " + row.command + " not allowed by ACL");
    EXPECT_NE(got, "!not allowed from this page");
    if (row.answer == "*") {
      EXPECT_TRUE(o.resolved) << got;
    } else {
      std::vector<std::string> allowed;
      // Cuts the answer at its bars. For "null|!not found" the first bar is at 4, which gives
      // "null"; the search goes on from 5, finds no further bar, takes the rest as "!not found"
      // and stops. An answer without a bar gives one entry. A literal bar can therefore not be
      // part of an expected text.
      for (std::size_t at = 0;;) {
        auto bar = row.answer.find('|', at);
        allowed.push_back(row.answer.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      // Whole texts are compared, so the order of keys and of list entries matters as much as the
      // values.
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end()) << got;
    }
    // Runs even when the answer was wrong, as the expectations above do not end the test. Later
    // rows need this: the session id, for one, is set here.
    if (row.after) row.after();
  }
  // Still whole after all of them.
  EXPECT_TRUE(call({"bridge_state", C::ServerPage, "{}", "*"}).resolved);
}

}  // namespace
}  // namespace vornu
