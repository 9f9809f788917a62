#include "app/shell/login_item.hpp"

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "platform/environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornu::login_item {
namespace {

using platform::Hive;
using platform::RegError;

const LoginItem item{LoginItemConfig{"Vornu", R"("C:\Program Files\Vornu\vornu.exe" --autostart)"}};

std::optional<std::string> run_value(const platform::MemoryRegistry& r, Hive hive) {
  auto e = r.get(hive, run_key, "Vornu");
  if (!e) return std::nullopt;
  return text::utf16_to_utf8_lossy(e->data);
}

TEST(LoginItem, CommandQuotesThePath) {
  EXPECT_EQ(login_command("/opt/My Apps/vornu"), "\"/opt/My Apps/vornu\" --autostart");
  auto built = build_login_item(std::filesystem::path("/opt/vornu"));
  ASSERT_TRUE(built.item);
  EXPECT_EQ(built.item->app_name, "Vornu");
  testing::LogCapture logs;
  EXPECT_FALSE(build_login_item(std::unexpected(std::string("gone"))).item);
  EXPECT_TRUE(logs.contains("open at login unavailable: no executable path (gone)", "vornu::login_item"));
}

TEST(LoginItem, OnWritesTheMachineEntryFirstAndTheUserOneWhenRefused) {
  platform::MemoryRegistry r;
  r.create_key(Hive::LocalMachine, approved_key);
  ASSERT_TRUE(set_open_at_login(item, r, true));
  EXPECT_EQ(run_value(r, Hive::LocalMachine), item.item->command);
  EXPECT_FALSE(run_value(r, Hive::CurrentUser));
  auto approved = r.get(Hive::LocalMachine, approved_key, "Vornu");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->type, platform::RegType::Binary);
  EXPECT_EQ(approved->bytes, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A user without rights on the machine hive: the user's hive, no warning, and no approval
  // value where that key does not exist.
  platform::MemoryRegistry user;
  user.fail_writes(Hive::LocalMachine, run_key, RegError::AccessDenied);
  testing::LogCapture logs;
  ASSERT_TRUE(set_open_at_login(item, user, true));
  EXPECT_FALSE(run_value(user, Hive::LocalMachine));
  EXPECT_EQ(run_value(user, Hive::CurrentUser), item.item->command);
  EXPECT_FALSE(user.get(Hive::CurrentUser, approved_key, "Vornu"));
  EXPECT_EQ(logs.lines().size(), 0u);

  // Refused everywhere: the warning and the text.
  user.fail_writes(Hive::CurrentUser, run_key, RegError::AccessDenied);
  user.remove(Hive::CurrentUser, run_key, "Vornu");
  auto failed = set_open_at_login(item, user, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs.contains("cannot change open at login: " + failed.error(), "vornu::login_item"));
  // Without an item nothing is written and it succeeds.
  platform::MemoryRegistry empty;
  EXPECT_TRUE(set_open_at_login(LoginItem{}, empty, true));
  EXPECT_FALSE(run_value(empty, Hive::LocalMachine));
}

TEST(LoginItem, OffRemovesBothAndJudgesAFailureByWhatIsLeft) {
  platform::MemoryRegistry r;
  r.set_sz(Hive::LocalMachine, run_key, "Vornu", u"x");
  r.set_sz(Hive::CurrentUser, run_key, "Vornu", u"x");
  ASSERT_TRUE(set_open_at_login(item, r, false));
  EXPECT_FALSE(run_value(r, Hive::LocalMachine));
  EXPECT_FALSE(run_value(r, Hive::CurrentUser));
  EXPECT_TRUE(set_open_at_login(item, r, false));  // in neither hive: success

  // The machine value cannot be removed. With an approval value ending in eight zero bytes the
  // entry is still on: failure. With a non-zero byte among them it is off: success.
  struct Case {
    std::vector<std::uint8_t> approved;
    bool ok;
  } cases[] = {
      {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, true},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, true},
      {{3, 1, 1}, false},  // too short to switch it off
  };
  for (const auto& c : cases) {
    platform::MemoryRegistry held;
    held.set_sz(Hive::LocalMachine, run_key, "Vornu", u"x");
    held.fail_writes(Hive::LocalMachine, run_key, RegError::AccessDenied);
    held.set(Hive::CurrentUser, approved_key, "Vornu", {platform::RegType::Binary, {}, c.approved});
    EXPECT_EQ(set_open_at_login(item, held, false).has_value(), c.ok);
  }
}

TEST(RegisterOpenAtLogin, OnceAtTheFirstStart) {
  testing::TempDir dir;
  platform::MemoryRegistry reads;
  platform::FakeEnvironment env;
  {
    auto settings = prefs::open_settings_store(dir.path, reads, env);
    platform::MemoryRegistry r;
    testing::LogCapture logs;
    register_open_at_login(*settings, item, r, false);
    EXPECT_TRUE(run_value(r, Hive::LocalMachine));
    EXPECT_TRUE(settings->snapshot().launch_at_login_registered);
    EXPECT_TRUE(logs.contains("open at login registered", "vornu::lifecycle"));
    // The next start writes and logs nothing.
    r.remove(Hive::LocalMachine, run_key, "Vornu");
    logs.clear();
    register_open_at_login(*prefs::open_settings_store(dir.path, reads, env), item, r, false);
    EXPECT_FALSE(run_value(r, Hive::LocalMachine));
    EXPECT_EQ(logs.lines().size(), 0u);
  }
  std::filesystem::remove(dir.path / "settings.json");
  {
    // Turned off before the first start: no entry, marked done.
    auto settings = prefs::open_settings_store(dir.path, reads, env);
    settings->update([](prefs::Settings& s) { s.launch_at_login = false; });
    platform::MemoryRegistry r;
    register_open_at_login(*settings, item, r, false);
    EXPECT_FALSE(run_value(r, Hive::LocalMachine));
    EXPECT_TRUE(settings->snapshot().launch_at_login_registered);
  }
  std::filesystem::remove(dir.path / "settings.json");
  {
    // Refused everywhere: stays pending; a local build never registers.
    auto settings = prefs::open_settings_store(dir.path, reads, env);
    platform::MemoryRegistry r;
    r.fail_writes(Hive::LocalMachine, run_key, RegError::AccessDenied);
    r.fail_writes(Hive::CurrentUser, run_key, RegError::AccessDenied);
    register_open_at_login(*settings, item, r, false);
    EXPECT_FALSE(settings->snapshot().launch_at_login_registered);
    platform::MemoryRegistry ok;
    register_open_at_login(*settings, item, ok, true);
    EXPECT_FALSE(run_value(ok, Hive::LocalMachine));
    EXPECT_FALSE(settings->snapshot().launch_at_login_registered);
  }
}

}  // namespace
}  // namespace vornu::login_item
