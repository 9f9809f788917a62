/*
 * Checks the path of a language choice: it is picked at start from the settings or from Windows,
 * then changed by set_language, which saves it, logs it and relabels the window menu and the tray.
 * The set_language tests share a fixture with a settings store in a temporary folder and a fake UI
 * that records what it is asked to do. start() has to run first, as it builds the state, the store
 * and the application object. It writes no settings.json, so the file's presence shows that a save
 * took place. The last argument of set_language is true for the cookie and false for the page,
 * whose choice outranks the cookie's.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/language.hpp"
#include "support/log_capture.hpp"
#include "temp_folder.hpp"

namespace vornu::language {
namespace {

// A menu bar that names the language it was built in.
std::shared_ptr<shell::Menu> fake_menu(Language l) {
  // The language code serves as the item's id, which is how set_window_menu below finds out which
  // language a menu was built in.
  return std::make_shared<shell::Menu>(std::vector{shell::MenuItem::action(std::string(language_code(l)), "")});
}

// Tests set the flags and errors before a call and read the counters and lists after it. The lists
// grow over the whole test, so expected sizes are totals over the calls so far.
class FakeRelabeler final : public Relabeler {
 public:
  bool main_window_exists() override { return has_window; }
  std::expected<std::shared_ptr<shell::Menu>, std::string> build_window_menu(Language l) override {
    // Counted before the error check, so a failed build counts too, and 0 means that no menu was
    // asked for.
    ++builds;
    if (build_error) return std::unexpected(*build_error);
    return fake_menu(l);
  }
  std::expected<void, std::string> set_window_menu(std::shared_ptr<shell::Menu> menu) override {
    if (set_error) return std::unexpected(*set_error);
    // The id is dereferenced unchecked because the menus come from fake_menu, which writes a valid
    // code.
    menus.push_back(*language_from_code(menu->entries().front()->id()));
    return {};
  }
  bool tray_exists() override { return has_tray; }
  TrayStatus tray_status(Language l) override {
    return {l == Language::English ? "Idle" : "待機中", recording};
  }
  void set_tray_labels(const TrayLabels& l) override { labels.push_back(l); }

  bool has_window = true;
  bool has_tray = true;
  bool recording = false;
  std::optional<std::string> build_error;
  std::optional<std::string> set_error;
  int builds = 0;
  std::vector<Language> menus;
  std::vector<TrayLabels> labels;
};

class SetLanguage : public ::testing::Test {
 protected:
  // The application state as start-up builds it from the settings and the Windows language.
  void start(prefs::Settings s, std::uint16_t langid = 0x0409) {
    store = std::make_shared<prefs::SettingsStore>(dir.path() / "settings.json", std::nullopt, s, false);
    state = std::make_unique<LanguageState>(s, start_language(s, langid).language);
    app = std::make_unique<LanguageApp>(LanguageApp{*state, *store, ui, false});
  }
  // Reads the file and not the store's memory, so it proves what was really saved. An unreadable
  // file fails the test, and the defaults let its remaining checks run.
  prefs::Settings on_disk() {
    auto s = prefs::read_settings_json(dir.read("settings.json"));
    EXPECT_TRUE(s);
    return s.value_or(prefs::Settings{});
  }

  testing::TempFolder dir;
  std::shared_ptr<prefs::SettingsStore> store;
  std::unique_ptr<LanguageState> state;
  FakeRelabeler ui;
  // Declared last and so destroyed first, since it works on the state and the UI above it. The
  // folder comes first and outlives the store that writes into it.
  std::unique_ptr<LanguageApp> app;
};

TEST(StartLanguage, FromSettingsElseWindows) {
  struct Case {
    std::optional<std::string> stored;
    std::uint16_t langid;
    Language want;
    std::string_view source;
  };
  // A stored code wins even where Windows says otherwise, as with "ja" and 0x0409. Without one,
  // 0x0409 and 0x0809 both give English, and 0x0407 gives Japanese just as 0x0411 does.
  const Case cases[] = {
      {"ja", 0x0409, Language::Japanese, "vornu"}, {"en", 0x0411, Language::English, "vornu"},
      {std::nullopt, 0x0409, Language::English, "windows"}, {std::nullopt, 0x0809, Language::English, "windows"},
      {std::nullopt, 0x0411, Language::Japanese, "windows"}, {std::nullopt, 0x0407, Language::Japanese, "windows"},
  };
  for (const auto& c : cases) {
    prefs::Settings s;
    s.vornu_lang = c.stored;
    auto got = start_language(s, c.langid);
    EXPECT_EQ(got.language, c.want);
    EXPECT_EQ(got.source(), c.source);
  }
}

TEST_F(SetLanguage, NothingWithoutTheApplicationState) {
  start({});
  set_language(nullptr, Language::Japanese, false);
  EXPECT_FALSE(dir.exists("settings.json"));
}

// start() defaults to 0x0409, which gives English, so Japanese is a real change and the log, the
// menu and the tray each get exactly one entry.
TEST_F(SetLanguage, FirstChangeFromThePageStoresLogsAndRelabels) {
  start({});
  testing::LogCapture logs;
  set_language(app.get(), Language::Japanese, false);
  auto s = on_disk();
  EXPECT_EQ(s.vornu_lang, "ja");
  EXPECT_TRUE(s.vornu_lang_from_bridge);
  EXPECT_EQ(state->ui_language(), Language::Japanese);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].target, "vornu::language");
  EXPECT_EQ(logs.lines()[0].message, "language: ja (from the page)");
  EXPECT_EQ(ui.menus, std::vector<Language>{Language::Japanese});
  ASSERT_EQ(ui.labels.size(), 1u);
  EXPECT_EQ(ui.labels[0].status, "待機中");
  EXPECT_EQ(ui.labels[0].tooltip, "Vornu — 待機中");
  EXPECT_EQ(ui.labels[0].quit, "Vornu を終了");
}

TEST_F(SetLanguage, FirstCallAlwaysSavesButRelabelsOnlyOnAChange) {
  start({}, 0x0409);  // Windows gives English
  testing::LogCapture logs;
  // Nothing is stored yet, so the choice is saved although English is already in use. The labels
  // are right as they are, so nothing is logged or rebuilt.
  set_language(app.get(), Language::English, true);
  auto s = on_disk();
  EXPECT_EQ(s.vornu_lang, "en");
  EXPECT_FALSE(s.vornu_lang_from_bridge);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(ui.builds, 0);
  EXPECT_TRUE(ui.labels.empty());

  // The same again changes nothing, not even the file.
  std::filesystem::remove(dir.path() / "settings.json");
  // With the file deleted, a second save would create it again, so its absence shows that none
  // happened.
  set_language(app.get(), Language::English, true);
  EXPECT_FALSE(dir.exists("settings.json"));

  // The earlier choice came from the cookie too, so the page's flag is still off and the cookie
  // may change the language.
  set_language(app.get(), Language::Japanese, true);
  EXPECT_EQ(logs.count("language: ja (from the cookie)"), 1u);
  EXPECT_EQ(ui.labels.size(), 1u);
}

// The stored flag says that the page chose Japanese, so the cookie's English is dropped before
// anything is saved, switched or relabelled.
TEST_F(SetLanguage, CookieAfterThePageChoseDoesNothing) {
  prefs::Settings s;
  s.vornu_lang = "ja";
  s.vornu_lang_from_bridge = true;
  start(s);
  set_language(app.get(), Language::English, true);
  EXPECT_FALSE(dir.exists("settings.json"));
  EXPECT_EQ(state->ui_language(), Language::Japanese);
  EXPECT_EQ(ui.builds, 0);
}

// The language stays the same but the flag turns from false to true. That alone needs a save,
// because the flag is what stops a later cookie from overriding the page.
TEST_F(SetLanguage, PageConfirmingTheCookieLanguageSavesTheFlagOnly) {
  prefs::Settings s;
  s.vornu_lang = "en";
  start(s);
  testing::LogCapture logs;
  set_language(app.get(), Language::English, false);
  auto d = on_disk();
  EXPECT_EQ(d.vornu_lang, "en");
  EXPECT_TRUE(d.vornu_lang_from_bridge);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(ui.builds, 0);
  EXPECT_TRUE(ui.labels.empty());
}

TEST_F(SetLanguage, MenuFailuresAreLoggedAndTheRestGoesOn) {
  start({});
  // A failed build costs only the window menu: the tray labels and the saved language still follow
  // the change.
  ui.build_error = "no menu";
  testing::LogCapture logs;
  set_language(app.get(), Language::Japanese, false);
  EXPECT_EQ(logs.count("language: cannot build the window menu: no menu"), 1u);
  EXPECT_EQ(ui.labels.size(), 1u);
  EXPECT_EQ(on_disk().vornu_lang, "ja");

  // The build has to work again for the second call to get as far as replacing the menu, where the
  // other error waits.
  ui.build_error.reset();
  ui.set_error = "window gone";
  set_language(app.get(), Language::English, false);
  EXPECT_EQ(logs.count("language: cannot replace the window menu: window gone"), 1u);
  EXPECT_EQ(ui.labels.size(), 2u);
  EXPECT_EQ(on_disk().vornu_lang, "en");
}

TEST_F(SetLanguage, MissingWindowOrTrayIsSkipped) {
  start({});
  ui.has_window = false;
  ui.has_tray = false;
  set_language(app.get(), Language::Japanese, false);
  // The window is checked before a menu is built, so no build is even tried. The language itself
  // still changes.
  EXPECT_EQ(ui.builds, 0);
  EXPECT_TRUE(ui.labels.empty());
  EXPECT_EQ(state->ui_language(), Language::Japanese);
}

// The recording flag, not the status text, picks between start and stop, so an empty text is
// enough for those checks. The text appears in the tooltip, and the last argument adds LOCAL to
// the version. The version is spelled out for both languages, so a new version number needs both
// lines changed.
TEST(TrayLabels, BothLanguages) {
  auto en = tray_labels(Language::English, {"Recording 00:05", true}, false);
  EXPECT_EQ(en.start_stop, "Stop recording");
  EXPECT_EQ(en.open, "Open Vornu");
  EXPECT_EQ(en.new_note, "New note");
  EXPECT_EQ(en.recordings, "Recordings");
  EXPECT_EQ(en.settings, "Settings");
  EXPECT_EQ(en.version, "Vornu 0.4.8");
  EXPECT_EQ(en.check_for_updates, "Check for updates…");
  EXPECT_EQ(en.tree_dump, "Dump the meeting app's UI Automation tree (debug)");
  EXPECT_EQ(en.quit, "Quit Vornu");
  EXPECT_EQ(en.tooltip, "Vornu — Recording 00:05");
  EXPECT_EQ(tray_labels(Language::English, {"", false}, false).start_stop, "Start recording");

  auto ja = tray_labels(Language::Japanese, {"待機中", false}, true);
  EXPECT_EQ(ja.start_stop, "録音を開始");
  EXPECT_EQ(ja.open, "Vornu を開く");
  EXPECT_EQ(ja.new_note, "新しいメモ");
  EXPECT_EQ(ja.recordings, "録音の一覧");
  EXPECT_EQ(ja.settings, "設定");
  EXPECT_EQ(ja.version, "Vornu 0.4.8 LOCAL");
  EXPECT_EQ(ja.check_for_updates, "アップデートを確認…");
  EXPECT_EQ(ja.tree_dump, "会議アプリの UI オートメーションのツリーを書き出す (デバッグ)");
  EXPECT_EQ(ja.quit, "Vornu を終了");
  EXPECT_EQ(tray_labels(Language::Japanese, {"", true}, false).start_stop, "録音を停止");
}

}  // namespace
}  // namespace vornu::language
