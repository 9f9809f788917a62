// A user whose profile folder is named in Cyrillic and Japanese gets working data folders,
// settings, logs and recordings: every path goes through UTF-16, never a code page.
#include <gtest/gtest.h>

#include "app/shell/app_setup.hpp"
#include "app/shell/settings_store.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/store/session_store.hpp"
#include "platform/environment.hpp"
#include "platform/folder_links.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/ui_language.hpp"
#include "wine_skip.hpp"

namespace vornu {
namespace {

TEST(UnicodeProfile, FoldersSettingsLogsAndRecordingsWork) {
  // C:\Users\Влад山田\AppData\{Roaming,Local}, under a temporary folder.
  testing::WideTempDir profile(L"\u0412\u043B\u0430\u0434\u5C71\u7530");
  // The log file is closed before its folder is removed, whatever the test's outcome.
  struct CloseLog {
    ~CloseLog() { log::uninstall(); }
  } close_log;
  const auto roaming = profile.path / L"AppData" / L"Roaming";
  const auto local = profile.path / L"AppData" / L"Local";
  std::filesystem::create_directories(roaming);
  std::filesystem::create_directories(local);

  platform::FakeEnvironment env;
  std::FILE* err = std::tmpfile();
  app::SetupInputs in{env,
                 platform::windows::system_registry(),
                 platform::windows::system_ui_language(),
                 std::make_shared<SystemClock>(),
                 platform::local_folder_links(),
                 err,
                 platform::data_folders_in(roaming, local)};
  auto setup = app::setup_local(in);
  ASSERT_TRUE(setup) << setup.error();
  std::fclose(err);
  const std::wstring id = L"com.kestranlabs.vornu";
  EXPECT_EQ(setup->folders.roaming, roaming / id);
  EXPECT_EQ(setup->folders.local, local / id);

  // The recordings folder exists and takes a session.
  EXPECT_TRUE(std::filesystem::is_directory(local / id / L"recordings"));
  SessionRecord r;
  r.id = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  r.started_at = *parse_rfc3339("2026-12-15T09:30:00Z");
  r.server_base = "https://app.vornu.example";
  ASSERT_TRUE(store_save_session(*setup->sessions, r));
  ASSERT_EQ(store_list_sessions(*setup->sessions).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(local / id / L"recordings" / r.id / L"session.json"));

  // Settings are saved where they are read again.
  prefs::update_settings(*setup->settings, [](prefs::Settings& s) { s.consent_given = true; });
  EXPECT_TRUE(std::filesystem::exists(roaming / id / L"settings.json"));
  auto again = prefs::open_settings_store(roaming / id, platform::windows::system_registry(), env);
  EXPECT_TRUE(prefs::settings_snapshot(*again).consent_given);

  // The log file is open in the logs folder and takes lines.
  ASSERT_NE(setup->logger, nullptr);
  log::info("vornu", "a line from {}", "\xD0\x92\xD0\xBB\xD0\xB0\xD0\xB4");
  log::flush();
  auto text = fs::read_file(local / id / L"logs" / L"app.log");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("a line from \xD0\x92\xD0\xBB\xD0\xB0\xD0\xB4"), std::string::npos);
}

}  // namespace
}  // namespace vornu
