// The local pages' commands as their pages call them: the frame, the text table, the status,
// consent, sign-in and the settings page.
#include <gtest/gtest.h>

#include <link.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "app/bridge/dispatch.hpp"
#include "app/strings/strings.hpp"
#include "bridge_app.hpp"
#include "core/store/session_store.hpp"
#include "support/log_capture.hpp"
#include "support/shell_control.hpp"
#include "support/temp_dir.hpp"

namespace vornu {
namespace {

using testing::BridgeApp;
using testing::LogCapture;
using testing::PageWindow;
using testing::TempDir;

// With one line of text to compare, the order of the keys and the way numbers are written become
// part of each check.
std::string compact(const json::Value& v) { return json::write(v, json::Layout::Compact); }
// The text has to be valid JSON, because the parse result is used without a check.
json::Value args(std::string_view text) { return *json::parse(text); }

// Fills in what the status command needs to tell recordings apart; the other fields keep their
// defaults.
SessionRecord record(std::string id, std::string server, SessionPhase phase, UtcTime started) {
  SessionRecord r;
  r.id = std::move(id);
  r.server_base = std::move(server);
  r.phase = phase;
  r.started_at = started;
  return r;
}

// Goes through the command table and applies the gate each local command declares, without running
// its body. A new local command is thus tested without being added here, and one that was given a
// server gate by mistake fails.
TEST(LocalFrame, EveryLocalCommandChecksItsCallerFirst) {
  auto origins = window::app_origins("https://app.vornu.example");
  ASSERT_TRUE(origins);
  auto st = std::make_shared<state::AppState>();
  st->origins = *origins;
  const std::string local = std::string(shell::local_origin);
  std::size_t local_commands = 0;
  for (const auto& [name, command] : bridge::command_table()) {
    if (!name.starts_with("local_")) continue;
    ++local_commands;
    // The name decides what is expected. Commands that begin with local_prompt must come from a
    // prompt window; the rest, including those for the presence and muted windows, accept any
    // window that shows a local page.
    bool prompt = name.starts_with("local_prompt");
    struct Case {
      std::string label, url;
      const char* line;  // null: passes
    };
    // The page is judged before the window, so the first three cases give the same line for prompt
    // commands and others. An empty address counts as not local. The label "prompt-" passes as a
    // prompt window and "prompt" does not, because the hyphen is part of the prefix.
    const Case cases[] = {
        {"main", "https://app.vornu.example/app", "refused: the calling page is not a local page"},
        {"main", "about:blank", "refused: the calling page is not a local page"},
        {"main", "", "refused: the calling page is not a local page"},  // the address cannot be read
        {"main", local + "/settings.html", prompt ? "refused: the calling window is not the prompt window" : nullptr},
        {"prompt-mic-zoom-1", local + "/prompt.html", nullptr},
        {"prompt-", local + "/prompt.html", nullptr},
        {"prompt", local + "/prompt.html", prompt ? "refused: the calling window is not the prompt window" : nullptr},
    };
    for (const auto& c : cases) {
      LogCapture logs;
      bridge::Call call;
      call.name = std::string(name);
      call.state = st;
      call.window = std::make_shared<PageWindow>(c.label, c.url);
      auto gate = bridge::check_gate(call, command.gate, name);
      EXPECT_EQ(gate.has_value(), c.line == nullptr) << name << " " << c.label << " " << c.url;
      if (c.line) {
        EXPECT_EQ(gate.error(), "not allowed from this page");
        // The logged line starts with the command's name, so the count also shows that the refusal
        // was logged once and for this command.
        EXPECT_EQ(logs.count(std::string(name) + " " + c.line), 1u) << name;
      }
    }
  }
  // Guards against a loop that matched nothing or too little, for instance after a change of
  // prefix. It has to be adjusted when a local command is added or removed.
  EXPECT_EQ(local_commands, 31u);
}

TEST(LocalFrame, NoLocalCommandIsLeftUnbuilt) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  for (const auto& [name, command] : bridge::command_table()) {
    // The commands left out are picked by prefix, so a new one under local_prompt, local_presence
    // or local_muted is not covered by this test.
    if (!name.starts_with("local_") || name.starts_with("local_prompt") || name == "local_install_update") continue;
    if (name.starts_with("local_presence") || name.starts_with("local_muted")) continue;
    // One object serves the different commands, with members of the types they ask for. The values
    // may still be refused, as an empty name is with "unknown setting"; what counts is that an
    // answer comes and that it is not the placeholder text.
    json::Value a = args(R"({"id":"x","keep":false,"key":"","name":"","on":false})");
    auto r = b.call_local(name, a);
    EXPECT_TRUE(r.answered) << name;
    EXPECT_NE(r.rejection, std::string(name) + " is not available yet") << name;
  }
}

// The page receives the whole table in one reply, so the two languages must offer the same keys.
// The test checks the reply first and then the tables it is built from.
TEST(LocalStrings, TheWholeTableInKeyOrderInEitherLanguage) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto en = b.call_local("local_strings");
  ASSERT_TRUE(en.resolved) << en.rejection;
  EXPECT_EQ(compact(*en.value.find_last("lang")), R"("en")");
  const auto& table = en.value.find_last("strings")->as_object();
  // Stops here when the size is wrong, since the lines below read the first entry and walk the
  // table by index.
  ASSERT_EQ(table.size(), 88u);
  // Strictly less, so this rules out a repeated key as well as a wrong order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
  EXPECT_EQ(table.front().key, "back");
  EXPECT_EQ(table.front().value.as_string(), "Back to Vornu");
  EXPECT_EQ(en.value.find_last("strings")->find_last("recordings.deletesOn")->as_string(),
            "If it is still not sent, it is deleted from this PC on {date}");
  // The settings page and the consent page must explain live captions in the same words; a change
  // to one text has to be made to the other.
  EXPECT_EQ(en.value.find_last("strings")->find_last("settings.liveCaptionsHelp")->as_string(),
            en.value.find_last("strings")->find_last("consent.captions")->as_string());

  // The command reads the language at each call: after this store the next reply is in Japanese,
  // with no restart.
  b.app.state()->language.store(0);
  auto ja = b.call_local("local_strings");
  EXPECT_EQ(compact(*ja.value.find_last("lang")), R"("ja")");
  const auto& jt = ja.value.find_last("strings")->as_object();
  ASSERT_EQ(jt.size(), table.size());
  // Keys are compared position by position. As the English ones are known to be in ascending
  // order, this settles the Japanese order too. The size check before it keeps the index within
  // both tables.
  for (std::size_t i = 0; i < jt.size(); ++i) {
    EXPECT_EQ(jt[i].key, table[i].key);
    EXPECT_FALSE(jt[i].value.as_string().empty()) << jt[i].key;
  }
  EXPECT_EQ(jt.front().value.as_string(), "Vornu に戻る");
  EXPECT_EQ(ja.value.find_last("strings")->find_last("recordings.deletesOn")->as_string(),
            "送り切れないままなら {date} にこの PC から削除します");
  // Every key the program has, once, in both languages.
  std::set<std::string_view> en_keys, ja_keys;
  // insert reports false for a key that is already there, which is how a duplicate is found. A
  // plain comparison of sets would hide it.
  for (const auto& t : strings::english_page_texts()) EXPECT_TRUE(en_keys.insert(t.key).second) << t.key;
  for (const auto& t : strings::japanese_page_texts()) ja_keys.insert(t.key);
  EXPECT_EQ(en_keys, ja_keys);
}

TEST(LocalStatus, CountsUnsentRecordingsAndReadsTheSignInState) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  // Asks anew each time and compares the whole reply, so a member that changes unexpectedly is
  // noticed along with those under test.
  auto status = [&] {
    auto r = b.call_local("local_status");
    EXPECT_TRUE(r.resolved) << r.rejection;
    return compact(r.value);
  };
  EXPECT_EQ(status(),
            R"({"signedIn":false,"unsent":0,"belowMinimum":false,"updateConfigured":false,"waitingForSignIn":false})");

  // The sign-in button: the browser gets the service's sign-in page, the main window the
  // waiting page.
  auto signin = b.call_local("local_sign_in");
  EXPECT_TRUE(signin.resolved) << signin.rejection;
  ASSERT_FALSE(b.app.control().opened().empty());
  // The value after pair= is not compared, just that the browser was sent to the login page with
  // one.
  EXPECT_NE(b.app.control().opened().back().find("/app/login?pair="), std::string::npos);
  // The window may reach the waiting page after the command has answered, so its address is
  // polled.
  EXPECT_TRUE(testing::eventually(
      [&] { return b.app.control().window_state("main")->url == BridgeApp::local("signin.html?waiting=1"); }));

  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto& store = *st->sessions;
  // Three recordings that differ in their phase alone. Failed and Uploading count as unsent and
  // Done does not, which makes the 2 expected below.
  ASSERT_TRUE(store_save_session(store, record("0b5e2d1c-1111-4aaa-8bbb-000000000001", st->server_url,
                                               SessionPhase::Failed, now)));
  ASSERT_TRUE(store_save_session(store, record("0b5e2d1c-1111-4aaa-8bbb-000000000002", st->server_url,
                                               SessionPhase::Uploading, now)));
  ASSERT_TRUE(store_save_session(store, record("0b5e2d1c-1111-4aaa-8bbb-000000000003", st->server_url,
                                               SessionPhase::Done, now)));
  // A fourth folder with a session.json that breaks off after its first brace. It must neither be
  // counted nor make the status fail.
  std::filesystem::create_directories(st->recordings / "0b5e2d1c-1111-4aaa-8bbb-000000000004");
  std::ofstream(st->recordings / "0b5e2d1c-1111-4aaa-8bbb-000000000004" / "session.json") << "{";
  // An API key alone is not being signed in.
  st->credentials->replace_api_key("vk_only-a-key");
  api::AppConfig config;
  // Far above the program's own version, so belowMinimum turns true. The status reads the
  // configuration at each call, and replacing it is enough.
  config.minVersion["windows"] = "99.0.0";
  st->app_config->replace(config);
  EXPECT_EQ(status(),
            R"({"signedIn":false,"unsent":2,"belowMinimum":true,"updateConfigured":false,"waitingForSignIn":true})");

  b.app.control().cookies().set_cookies({{"better-auth.session_token", "tok"}});
  // Reading the cookie is asynchronous. Blocking until it is done makes sure the credentials have
  // taken it in before the status is asked again.
  EXPECT_TRUE(b.app.runtime.block_on(st->credentials->read_session_cookie()));
  // Compared with the reply before, signedIn is the one member that changes: the unsent recordings
  // do not go away just because the user signed in.
  EXPECT_EQ(status(),
            R"({"signedIn":true,"unsent":2,"belowMinimum":true,"updateConfigured":false,"waitingForSignIn":true})");
}

TEST(LocalSignIn, ABrowserThatCannotOpenStillShowsTheWaitingPage) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  // From here on the opener reports this text as its failure. The sign-in command still answers
  // null and not the text, unlike the policies command, which passes an opener's failure on to its
  // page.
  b.app.control().fail_opener("no default browser");
  auto r = b.call_local("local_sign_in");
  EXPECT_TRUE(r.resolved) << r.rejection;
  EXPECT_EQ(compact(r.value), "null");
  EXPECT_TRUE(testing::eventually(
      [&] { return b.app.control().window_state("main")->url == BridgeApp::local("signin.html?waiting=1"); }));
}

// The notices file the build puts beside the program: every library the program links is named,
// with its licence texts.
TEST(LocalPages, TheNoticesFileNamesEveryLinkedLibrary) {
  // The path comes from the build, so the test reads the file that was generated there and not a
  // copy of its own.
  const std::filesystem::path notices = VORNU_NOTICES_FILE;
  std::ifstream in(notices, std::ios::binary);
  ASSERT_TRUE(in) << notices;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A section counts when its name stands directly under a rule of equals signs. A library that is
  // merely mentioned inside another one's licence text does not pass for a section.
  auto section = [&](std::string_view name) {
    return text.find("================\n" + std::string(name)) != std::string::npos;
  };
  // The libraries of the link line, by the names the notices use, and a line of each licence.
  const std::vector<std::pair<std::string_view, std::string_view>> libraries = {
      {"Boost", "Boost Software License - Version 1.0"},
      {"OpenSSL", "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"},
      {"ICU", "Unicode, Inc."},
      {"FLAC", "Xiph.Org Foundation"},
      {"fmt", "Victor Zverovich"},
      {"Brotli", "by the Brotli Authors"},
      {"nlohmann-json", "Niels Lohmann"},
      {"libogg", "Redistribution and use in source and binary forms"},
  };
  // Heading and licence text are checked separately, because a heading could be there with no text
  // under it. Neither check ends the loop, so one run reports everything that is missing.
  for (const auto& [name, line] : libraries) {
    EXPECT_TRUE(section(name)) << name;
    EXPECT_NE(text.find(line), std::string::npos) << name << ": " << line;
  }
  // Every shared library this process loaded that is not the system's or the project's own
  // (the test program links what the program links) has its notice: a library added to the
  // link line without one fails here.
  const std::vector<std::pair<std::string_view, std::string_view>> notice_of = {
      {"libboost_", "Boost"}, {"libssl.", "OpenSSL"},  {"libcrypto.", "OpenSSL"}, {"libicu", "ICU"},
      {"libFLAC", "FLAC"},    {"libfmt.", "fmt"},      {"libbrotli", "Brotli"},   {"libogg.", "libogg"}};
  // Compared as prefixes, since file names carry version numbers. The dot matters: "libc" without
  // it would also match libcrypto.so and excuse OpenSSL from having a notice. The project's own
  // libraries are covered by "libvornu_".
  const std::vector<std::string_view> not_shipped = {
      "linux-vdso", "ld-linux", "libc.", "libm.", "libpthread.", "libdl.", "librt.", "libresolv.", "libnss_",
      "libutil.", "libstdc++.", "libgcc_s.", "libasan.", "libubsan.", "liblsan.", "libvornu_", "libgtest",
      "libgmock"};
  std::vector<std::string> loaded;
  // This is a C interface, so the callback can capture nothing; the vector is passed through the
  // untyped last argument and cast back inside.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // The entry for the main program has an empty name and is left out. Of the others the file
        // name alone is kept, because the directories differ between machines.
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(out)->push_back(
              std::filesystem::path(info->dlpi_name).filename().string());
        // Zero asks for the next library; another value would end the walk early.
        return 0;
      },
      &loaded);
  ASSERT_FALSE(loaded.empty());
  bool saw_a_library = false;
  for (const auto& file : loaded) {
    auto starts = [&](std::string_view p) { return file.starts_with(p); };
    // The exclusions come first, so what reaches the search below is a library that must have a
    // notice.
    if (std::any_of(not_shipped.begin(), not_shipped.end(), starts)) continue;
    auto it = std::find_if(notice_of.begin(), notice_of.end(), [&](const auto& n) { return starts(n.first); });
    // Has to end the test, because the iterator is read on the next line.
    ASSERT_NE(it, notice_of.end()) << file << " is linked but has no notice";
    EXPECT_TRUE(section(it->second)) << file;
    saw_a_library = true;
  }
  // If the exclusions swallowed everything, or the libraries were linked in statically, the loop
  // would pass without having checked a notice.
  EXPECT_TRUE(saw_a_library);
}

TEST(LocalPages, TheLicencesCommandOpensTheNoticesFileOrAnswersNotFound) {
  TempDir empty;
  TempDir folder;
  // A directory that bears the file's name. A check for mere existence would accept it and hand a
  // folder to the opener; the command has to answer "not found" here too.
  std::filesystem::create_directories(folder.path / "THIRD-PARTY-NOTICES.txt");
  struct Case {
    std::string what;
    std::filesystem::path resources;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"the build's resource folder", std::filesystem::path(VORNU_NOTICES_FILE).parent_path(), true},
      {"no notices file", empty.path, false},
      {"a folder by that name", folder.path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new program for each case: the resource folder is set before start(), and the list of
    // opened items begins empty, which the failing cases rely on.
    BridgeApp b;
    b.app.resource_dir = c.resources;
    ASSERT_EQ(b.app.start(), std::nullopt);
    ASSERT_TRUE(b.routed());
    LogCapture logs;
    auto r = b.call_local("local_open_licences");
    if (c.opens) {
      EXPECT_TRUE(r.resolved) << r.rejection;
      ASSERT_FALSE(b.app.control().opened().empty());
      // The opener must get the file inside the configured folder, by its full path.
      EXPECT_EQ(b.app.control().opened().back(), (c.resources / "THIRD-PARTY-NOTICES.txt").string());
      EXPECT_EQ(logs.count("licences: the notices file is missing"), 0u);
    } else {
      EXPECT_EQ(r.rejection, "not found");
      EXPECT_EQ(logs.count("licences: the notices file is missing"), 1u);
      // The missing file is noticed before the opener is asked, so the user is not shown an error
      // from outside the program.
      EXPECT_TRUE(b.app.control().opened().empty());
    }
  }
}

TEST(LocalConsent, AcceptSavesVersionFourAndResumesTheKeptStartDeclineDropsIt) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  // Accepting with nothing kept: consent saved, the service's base page shown.
  auto accepted = b.call_local("local_accept_consent");
  EXPECT_TRUE(accepted.resolved) << accepted.rejection;
  // Consent is checked in three places: the values in memory, the program's own verdict in
  // consent_ok(), and the text of the file on disk. The last shows that it was saved by the time
  // the command answered.
  auto s = st->settings->snapshot();
  EXPECT_TRUE(s.consent_given);
  EXPECT_EQ(s.consent_version, 4u);
  EXPECT_TRUE(st->settings->consent_ok());
  std::ifstream file(st->settings->path());
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find(R"("consentVersion": 4)"), std::string::npos) << text;
  // Both addresses are parsed before they are compared, so a difference in spelling, such as an
  // upper-case host or a missing final slash, does not matter.
  EXPECT_EQ(url::Url::parse(b.app.control().window_state("main")->url)->href(), url::Url::parse(b.page("/"))->href());

  // A kept start from the service's page: declining shows that page again and drops the start.
  auto keep = [&](std::string page) {
    // The lock ends with this lambda, before the test calls a command, so a command that takes the
    // same mutex is not kept waiting.
    std::lock_guard lock(st->pending_start_mutex);
    st->pending_start = state::PendingStart{std::nullopt, *url::Url::parse(page), std::chrono::steady_clock::now()};
  };
  keep(b.page("/meetings/x?tab=1"));
  EXPECT_TRUE(b.call_local("local_decline_consent").resolved);
  // The exact address is expected, query included, so the user comes back to the tab they were on.
  EXPECT_EQ(b.app.control().window_state("main")->url, b.page("/meetings/x?tab=1"));
  {
    // Held in a block of its own, because the keep() that follows locks the same mutex and would
    // otherwise wait for this thread itself.
    std::lock_guard lock(st->pending_start_mutex);
    EXPECT_FALSE(st->pending_start.has_value());
  }
  // A kept page on another origin gives the service's base address.
  keep("https://elsewhere.example/x");
  EXPECT_TRUE(b.call_local("local_accept_consent").resolved);
  // The main window must not be sent to a foreign origin just because a kept start names it, so
  // the base page is shown instead. The start is used up all the same, as the check below shows.
  EXPECT_EQ(url::Url::parse(b.app.control().window_state("main")->url)->href(), url::Url::parse(b.page("/"))->href());
  {
    std::lock_guard lock(st->pending_start_mutex);
    EXPECT_FALSE(st->pending_start.has_value());
  }
}

TEST(LocalConsent, PoliciesFollowTheLanguageAndOpenerFailuresAreAnswered) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  EXPECT_TRUE(b.call_local("local_open_policies").resolved);
  EXPECT_EQ(b.app.control().opened().back(), "https://vornu.example/en/privacy");
  // The address follows the language at the moment of the call: /en/ before this line, /ja/ after
  // it.
  b.app.state()->language.store(0);
  auto ja = b.call_local("local_open_policies");
  EXPECT_TRUE(ja.resolved) << ja.rejection;
  EXPECT_EQ(b.app.control().opened().back(), "https://vornu.example/ja/privacy");
  EXPECT_TRUE(b.call_local("local_open_privacy_settings").resolved);
  // A Windows settings address, which goes through the same opener as web pages. That is why one
  // failing opener is enough to test both commands below.
  EXPECT_EQ(b.app.control().opened().back(), "ms-settings:privacy-microphone");
  // Here the opener's own text comes back as the rejection, so the page can say why nothing
  // opened.
  b.app.control().fail_opener("no handler");
  EXPECT_EQ(b.call_local("local_open_policies").rejection, "no handler");
  EXPECT_EQ(b.call_local("local_open_privacy_settings").rejection, "no handler");
}

TEST(LocalSettings, TheViewHasEighteenKeysInOrder) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  // The stored list is deliberately untidy: "Zoom" has the wrong case, "teams" is there twice and
  // "facetime" is not an app the view knows. In the expected reply teams alone is off: names are
  // matched exactly, a repeat changes nothing and an unknown name adds no entry.
  st->settings->update([](prefs::Settings& s) { s.call_apps_off = {"Zoom", "teams", "teams", "facetime"}; });
  auto r = b.call_local("local_settings");
  ASSERT_TRUE(r.resolved) << r.rejection;
  // The page shows the server as host and port without the scheme, so the expected text is put
  // together in the same way.
  auto server = std::string(url::Url::parse(b.server.base_url())->host()) + ":" + std::to_string(b.server.port());
  // Which mode applies depends on the machine. The actual value is placed in the expected text to
  // keep the full comparison possible, and is then checked against the two permitted names.
  // launchAtLogin is taken from the reply in the same way.
  auto mode = compact(*r.value.find_last("captureMode"));
  EXPECT_EQ(compact(r.value),
            R"({"version":"0.4.8","server":")" + server +
                R"(","overridden":true,"localBuild":false,"organisation":null,"signedIn":false,)"
                R"("keepOriginals":false,"apiKeyStored":false,"captureMode":)" + mode +
                R"(,"notifyBeforeMeetings":true,"notifyOnCalls":true,"autoStartRecording":false,)"
                R"("autoFinishRecording":true,"launchAtLogin":)" +
                compact(*r.value.find_last("launchAtLogin")) +
                R"(,"speakerTags":false,"callApps":[{"key":"zoom","on":true},{"key":"teams","on":false},)"
                R"({"key":"webex","on":true},{"key":"slack","on":true},{"key":"whatsapp","on":true},)"
                R"({"key":"browser","on":true}],"moveBesideMeeting":true,"remindBeforeMeetings":true})");
  EXPECT_TRUE(mode == R"("process-loopback")" || mode == R"("endpoint-loopback")") << mode;
  // An organisation with a name shows; an empty one is null.
  api::AppConfig config;
  // The view reads the configuration at each call, so the new name shows without a restart.
  config.org = api::Org{"Kestran Labs", std::nullopt};
  st->app_config->replace(config);
  EXPECT_EQ(compact(*b.call_local("local_settings").value.find_last("organisation")), R"("Kestran Labs")");
  config.org = api::Org{"", std::nullopt};
  st->app_config->replace(config);
  EXPECT_EQ(compact(*b.call_local("local_settings").value.find_last("organisation")), "null");
}

TEST(LocalSettings, ChangesAnswerAsThePageExpects) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  LogCapture logs;
  // The prefix has 3 characters and 197 follow, which makes 200, the longest key that is accepted.
  // The table also tries it with one more letter, and 201 is refused.
  const std::string key200 = "vk_" + std::string(197, 'a');
  struct Case {
    std::string command;
    std::string args;
    std::string reply;  // "null" or the rejection
  };
  // A key needs the lower-case prefix vk_ and something after it; a dot, an inner space or a
  // non-ASCII letter is refused, while blanks and line ends around it are trimmed. Valid keys come
  // last, so vk_a is what remains stored. A call app is named as "callApp." and its key in exact
  // case, so "callApp.Zoom" and "callApps.zoom" are unknown.
  const Case cases[] = {
      {"local_set_keep_originals", R"({"keep":true})", "null"},
      {"local_set_keep_originals", R"({"keep":"yes"})",
       R"(invalid args `keep` for command `local_set_keep_originals`: invalid type: string "yes", expected a boolean)"},
      {"local_set_api_key", R"({"key":"vk_"})", "invalid api key"},
      {"local_set_api_key", R"({"key":"VK_abc"})", "invalid api key"},
      {"local_set_api_key", R"({"key":"vk_a.b"})", "invalid api key"},
      {"local_set_api_key", R"({"key":"vk_a b"})", "invalid api key"},
      {"local_set_api_key", R"({"key":"vk_é"})", "invalid api key"},
      {"local_set_api_key", R"({"key":")" + key200 + R"(a"})", "invalid api key"},
      {"local_set_api_key", R"({"key":")" + key200 + R"("})", "null"},
      {"local_set_api_key", R"({"key":"  vk_a\n"})", "null"},
      {"local_set_detection_setting", R"({"name":"callApp.facetime","on":false})", "unknown setting"},
      {"local_set_detection_setting", R"({"name":"callApp.Zoom","on":false})", "unknown setting"},
      {"local_set_detection_setting", R"({"name":"callApps.zoom","on":false})", "unknown setting"},
      {"local_set_detection_setting", R"({"name":"mutedTalkAlert","on":false})", "unknown setting"},
      {"local_set_detection_setting", R"({"name":"","on":false})", "unknown setting"},
      {"local_set_detection_setting", R"({"name":"callApp.teams","on":false})", "null"},
      {"local_set_detection_setting", R"({"name":"callApp.teams","on":false})", "null"},
      {"local_set_detection_setting", R"({"name":"speakerTags","on":true})", "null"},
      {"local_set_detection_setting", R"({"name":"moveBesideMeeting","on":false})", "null"},
      {"local_set_detection_setting", R"({"name":"notifyOnCalls","on":false})", "null"},
  };
  for (const auto& c : cases) {
    auto r = b.call_local(c.command, args(c.args));
    // Both kinds of answer are reduced to one text. No rejection in the table reads "null", so the
    // two cannot be confused.
    EXPECT_EQ(r.resolved ? compact(r.value) : r.rejection, c.reply) << c.command << " " << c.args;
  }
  auto s = st->settings->snapshot();
  EXPECT_TRUE(s.keep_originals);
  // Teams was switched off twice and is listed once. The refused facetime and Zoom have left
  // nothing behind.
  EXPECT_EQ(s.call_apps_off, std::vector<std::string>{"teams"});
  EXPECT_TRUE(s.speaker_tags);
  EXPECT_FALSE(s.move_beside_meeting);
  EXPECT_FALSE(s.notify_on_calls);
  EXPECT_EQ(logs.count("speaker tags: setting on (settings page)"), 1u);
  // The trimmed key is stored and used; it is never logged.
  EXPECT_EQ(*b.app.secrets->read_secret("com.kestranlabs.vornu", "apiKey"), std::optional<std::string>("vk_a"));
  EXPECT_TRUE(st->credentials->holds_api_key());
  // This one search covers more than the stored key: the long key and several of the refused ones
  // begin with vk_a as well, so they must not appear in the log either.
  EXPECT_FALSE(logs.contains("vk_a"));
  EXPECT_EQ(compact(*b.call_local("local_settings").value.find_last("apiKeyStored")), "true");
  EXPECT_EQ(compact(*b.call_local("local_settings").value.find_last("keepOriginals")), "true");
  // Removing, twice: nothing stored is no failure.
  EXPECT_TRUE(b.call_local("local_remove_api_key").resolved);
  EXPECT_TRUE(b.call_local("local_remove_api_key").resolved);
  EXPECT_FALSE(st->credentials->holds_api_key());
  // The first star takes the result of a read that worked; the empty value inside it means that
  // nothing is stored, which is different from a store that failed.
  EXPECT_EQ(*b.app.secrets->read_secret("com.kestranlabs.vornu", "apiKey"), std::nullopt);
  // A refusing store: nothing changes.
  st->credentials->replace_api_key("vk_kept");
  // From here on the store refuses to write and to delete, and its text is what the page gets to
  // see.
  b.app.secrets->set_failure("the store is locked");
  EXPECT_EQ(b.call_local("local_set_api_key", args(R"({"key":"vk_new"})")).rejection, "the store is locked");
  EXPECT_EQ(b.call_local("local_remove_api_key").rejection, "the store is locked");
  // The refused removal must leave the key in use. The store therefore has to agree before the key
  // in memory is dropped; the other way round, the program would work without a key that is still
  // stored.
  EXPECT_TRUE(st->credentials->holds_api_key());
}

}  // namespace
}  // namespace vornu
