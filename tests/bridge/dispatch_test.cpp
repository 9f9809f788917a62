// The dispatcher and the frame every command runs in: names, arguments and the caller gates.
#include <gtest/gtest.h>

#include <set>

#include "app/bridge/dispatch.hpp"
#include "bridge_app.hpp"
#include "platform/shell/embedded.hpp"
#include "support/log_capture.hpp"

namespace vornu {
namespace {

using testing::BridgeApp;
using testing::LogCapture;
using testing::PageWindow;

// The dispatcher's table and the permission manifest are kept apart, so this test ties them
// together: a command with a body but no grant fails, and so does a grant with no body. The pinned
// size has to change along with the two lists, which makes adding or removing a command a
// deliberate step.
TEST(Dispatch, KnowsEveryCommandOfThePermissionManifestAndNoOther) {
  const auto& manifest = shell::builtin_acl_commands();
  ASSERT_EQ(manifest.size(), 70u);
  std::set<std::string_view> names;
  for (const auto& [name, command] : bridge::command_table()) {
    // The key in the table and the name the command carries are separate strings, and an entry
    // filed under another command's name would pass the set comparison below.
    EXPECT_EQ(name, command.name);
    names.insert(name);
  }
  // Set equality works in both directions, so an extra name on either side fails, whatever order
  // the two lists are in.
  EXPECT_EQ(names, std::set<std::string_view>(manifest.begin(), manifest.end()));
}

TEST(Dispatch, NameMatchingIsExactAndUnknownNamesAreLeftToTheShell) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  // Each name misses by one thing: the case of a letter, a trailing space, a cut last letter, or a
  // name that does not exist. Folding case, trimming or matching by prefix would let one of the
  // first three through. The rejection repeats the name just as it was sent, trailing space
  // included.
  for (std::string name : {"Bridge_state", "bridge_state ", "bridge_stat", "bridge_nothing"}) {
    auto r = b.call(name);
    EXPECT_FALSE(r.resolved) << name;
    EXPECT_EQ(r.rejection, "Command " + name + " not allowed by ACL");
  }
  // The exact name resolves on the same app, so the refusals above come from the names and not
  // from the set-up.
  EXPECT_TRUE(b.call("bridge_state").resolved);
  // A name the dispatcher does not hold is released unanswered; the shell names it.
  shell::Invoke invoke;
  // Nothing but the command name is filled in, so the false below is decided from the name alone.
  invoke.command = "bridge_nothing";
  EXPECT_FALSE(bridge::dispatch_command(invoke));
}

// Every command the pages can be granted has its own body now: the tour's too reaches its own
// argument check.
TEST(Dispatch, TheTourCommandsAnswerWithTheirOwnBodies) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  // The call passes no arguments. A rejection that mentions meetingId can then come only from the
  // command's own argument check, which a placeholder body would not reach.
  auto r = b.call("bridge_tour_play");
  EXPECT_FALSE(r.resolved);
  EXPECT_NE(r.rejection, "bridge_tour_play is not available yet");
  EXPECT_NE(r.rejection.find("meetingId"), std::string::npos) << r.rejection;
}

TEST(Dispatch, ArgumentsAreCheckedBeforeThePageAndRejectedWithTheirKey) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  // Made after start(), so the lines the program logs while starting do not count in the check
  // below.
  LogCapture logs;
  struct Case {
    std::string command;
    std::string args;
    std::string rejection;
  };
  // A missing key and a null are told apart: {} gives "missing required key muted", while
  // {"id":null} gives "invalid type: null". A u64 refuses both -1 and 1.5 and repeats the number
  // as it was written. A channel has to be a string that starts with __CHANNEL__: and goes on with
  // an id, so "channel:12" fails on its form although its type is right.
  const Case cases[] = {
      {"bridge_set_muted", R"({"muted":"yes"})",
       R"(invalid args `muted` for command `bridge_set_muted`: invalid type: string "yes", expected a boolean)"},
      {"bridge_set_muted", R"({})",
       "invalid args `muted` for command `bridge_set_muted`: command bridge_set_muted missing required key muted"},
      {"bridge_captions_since", R"({"seq":-1})",
       "invalid args `seq` for command `bridge_captions_since`: invalid type: number -1, expected u64"},
      {"bridge_captions_since", R"({"seq":1.5})",
       "invalid args `seq` for command `bridge_captions_since`: invalid type: number 1.5, expected u64"},
      {"bridge_accept_prompt", R"({"id":null})",
       "invalid args `id` for command `bridge_accept_prompt`: invalid type: null, expected a string"},
      {"bridge_mic_select", R"({"id":5})",
       "invalid args `id` for command `bridge_mic_select`: invalid type: number 5, expected a string"},
      {"bridge_captions_subscribe", R"({"channel":"channel:12"})",
       "invalid args `channel` for command `bridge_captions_subscribe`: invalid channel value `channel:12`, expected a "
       "string in the `__CHANNEL__:ID` format"},
  };
  for (const auto& c : cases) {
    // From a page the gate would refuse: the arguments are judged first and nothing is logged.
    auto r = b.app.control().invoke("main", c.command, *json::parse(c.args), b.page("/app"));
    EXPECT_FALSE(r.resolved) << c.command << " " << c.args;
    EXPECT_EQ(r.rejection, c.rejection) << c.args;
  }
  // A gate that turns a page away logs a "refused" line, so the absence of one shows that the
  // arguments were rejected before the gate had its say.
  EXPECT_FALSE(logs.contains("refused", "vornu::bridge"));
  // A bytes payload has no members to look up, so a command that needs a named argument refuses it
  // with a text of its own instead of reporting the key as missing.
  auto bytes = b.app.control().invoke_bytes("main", "bridge_set_muted", "\x01", b.page("/app"));
  EXPECT_EQ(bytes.rejection,
            "invalid args `muted` for command `bridge_set_muted`: command bridge_set_muted expected a value for key "
            "muted but the IPC call used a bytes payload");
  // An optional text takes a missing member and null alike.
  EXPECT_TRUE(b.call("bridge_mic_selected").resolved);
}

TEST(Gates, EachGateAcceptsItsPagesAndRefusesTheRestWithItsLine) {
  // The result holds the server's origins and the local ones. The gates need no more of the state
  // than this, so these tests call check_gate directly without starting a program.
  auto origins = window::app_origins("https://app.vornu.example");
  ASSERT_TRUE(origins);
  auto st = std::make_shared<state::AppState>();
  st->origins = *origins;
  const std::string local = std::string(shell::local_origin);
  struct Case {
    bridge::Gate gate;
    std::string label;
    std::string url;
    const char* line;  // null: accepted
  };
  // The calling page gets the same error whichever rule failed; these log lines are what tells the
  // rules apart.
  const char* server = "bridge_x refused: the calling page is not the server";
  const char* not_local = "bridge_x refused: the calling page is not a local page";
  const char* not_prompt = "bridge_x refused: the calling window is not the prompt window";
  const char* not_tour = "bridge_x refused: the calling window is not the tour window";
  using G = bridge::Gate;
  // Origins are compared by scheme, host and port after parsing: an upper-case host or a
  // written-out :443 still matches, while http or :8443 does not, and path, query and fragment
  // play no part. The local origin is http, so https on the same host is refused. A prompt
  // window's label starts with "prompt-", even with nothing after it, and its page is judged
  // before its label: "prompt-1" on a server page is refused as not local. The tour gate needs the
  // label "tour" and the path /tour/play together, with the query ignored.
  const Case cases[] = {
      {G::ServerPage, "main", "https://app.vornu.example/meetings/1?x=1#f", nullptr},
      {G::ServerPage, "main", "https://APP.vornu.example/", nullptr},
      {G::ServerPage, "main", "https://app.vornu.example:443/", nullptr},
      {G::ServerPage, "main", "http://app.vornu.example/", server},
      {G::ServerPage, "main", "https://app.vornu.example:8443/", server},
      {G::ServerPage, "main", local + "/settings.html", server},
      {G::ServerPage, "main", "about:blank", server},
      {G::LocalPage, "main", local + "/settings.html", nullptr},
      {G::LocalPage, "main", "http://vornu.localhost:80/x", nullptr},
      {G::LocalPage, "main", "https://vornu.localhost/x", not_local},
      {G::LocalPage, "main", "https://app.vornu.example/", not_local},
      {G::LocalPage, "main", "about:blank", not_local},
      {G::PromptWindow, "prompt-", local + "/prompt.html", nullptr},
      {G::PromptWindow, "prompt-calendar-1", local + "/prompt.html", nullptr},
      {G::PromptWindow, "presence", local + "/prompt.html", not_prompt},
      {G::PromptWindow, "prompt-1", "https://app.vornu.example/", not_local},
      {G::TourWindow, "tour", "https://app.vornu.example/tour/play?x=1", nullptr},
      {G::TourWindow, "tour", "https://app.vornu.example/tour/other", not_tour},
      {G::TourWindow, "main", "https://app.vornu.example/tour/play", not_tour},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the counts below are about this one check.
    LogCapture logs;
    bridge::Call call;
    call.window = std::make_shared<PageWindow>(c.label, c.url);
    call.state = st;
    auto r = bridge::check_gate(call, c.gate, "bridge_x");
    EXPECT_EQ(r.has_value(), c.line == nullptr) << c.label << " " << c.url;
    if (c.line) {
      EXPECT_EQ(r.error(), "not allowed from this page");
      EXPECT_EQ(logs.count("refused"), 1u) << c.url;
      EXPECT_TRUE(logs.contains(c.line)) << c.url;
    } else {
      EXPECT_EQ(logs.count("refused"), 0u);
    }
  }
}

TEST(Gates, TheServersPagesAreNeverLocalEvenWhenItsOriginIsListedAsLocal) {
  auto origins = window::app_origins("https://app.vornu.example");
  ASSERT_TRUE(origins);
  auto st = std::make_shared<state::AppState>();
  st->origins = *origins;
  // Port 443 is spelled out because a listed origin holds a number, while the addresses below
  // leave it to the https default.
  st->origins.local.push_back(window::ListedOrigin{"https", "app.vornu.example", std::uint16_t{443}});
  // Establishes that the list alone would accept this page. The refusals below must then come from
  // a separate test for the server's origin, which has to win over the local list.
  ASSERT_TRUE(window::is_listed_origin(st->origins.local, *url::Url::parse("https://app.vornu.example/settings.html")));
  for (auto gate : {bridge::Gate::LocalPage, bridge::Gate::PromptWindow}) {
    LogCapture logs;
    bridge::Call call;
    // The label suits the prompt gate, so the page is the one thing left that can cause the
    // refusal.
    call.window = std::make_shared<PageWindow>("prompt-1", "https://app.vornu.example/settings.html");
    call.state = st;
    auto r = bridge::check_gate(call, gate, "local_x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not allowed from this page");
    EXPECT_TRUE(logs.contains("local_x refused: the calling page is not a local page"));
  }
  // The listed local origin itself still passes.
  bridge::Call call;
  call.window = std::make_shared<PageWindow>("prompt-1", std::string(shell::local_origin) + "/prompt.html");
  call.state = st;
  EXPECT_TRUE(bridge::check_gate(call, bridge::Gate::PromptWindow, "local_x"));
}

TEST(Gates, ACommandJudgesThePageItIsOnWhenItRuns) {
  // A window whose page left the server between the call and the check.
  auto origins = window::app_origins("https://app.vornu.example");
  auto st = std::make_shared<state::AppState>();
  st->origins = *origins;
  // The test keeps its own pointer to the window, so it can navigate the very window the call
  // holds.
  auto w = std::make_shared<PageWindow>("main", "https://app.vornu.example/");
  bridge::Call call;
  call.window = w;
  call.state = st;
  EXPECT_TRUE(bridge::require_server_page(call, "bridge_state"));
  (void)w->navigate(*url::Url::parse("https://elsewhere.example/"));
  // The same call object passes and then fails. The gate has to read the window's current page at
  // each check; an address remembered when the call was made would still be accepted here.
  EXPECT_FALSE(bridge::require_server_page(call, "bridge_state"));
}

TEST(Dispatch, RepliesAreCompactJsonValuesOfTheirOwnFloats) {
  // A whole number keeps its ".0", so the page sees -90.0 and not -90.
  EXPECT_EQ(json::write(bridge::float_value(-90.0f), json::Layout::Compact), "-90.0");
  EXPECT_EQ(json::write(bridge::float_value(0.25f), json::Layout::Compact), "0.25");
  EXPECT_EQ(json::write(bridge::float_value(1.0f), json::Layout::Compact), "1.0");
  // The float has to be written with its own shortest digits. Widened to double first, 0.1f would
  // come out as 0.10000000149011612.
  EXPECT_EQ(json::write(bridge::float_value(0.1f), json::Layout::Compact), "0.1");
  // JSON has no way to write infinity, so the value becomes null instead of text that a page could
  // not parse.
  EXPECT_TRUE(bridge::float_value(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace vornu
