/*
 * Checks the platform layer's lookups mostly against in-memory doubles: fake variables feed the
 * folder and UI language choices, and a memory registry answers the string reads. The two
 * table-driven tests build a new fake environment for each row, so rows cannot affect one another.
 * The registry test instead keeps one registry throughout, and each step relies on the values and
 * failures set before it. Only the PATH check touches the real process environment.
 */
#include <gtest/gtest.h>

#include "platform/data_folders.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "platform/ui_language.hpp"

namespace vornu::platform {
namespace {

TEST(DataFolders, BasesInOrderOfPreference) {
  struct Case {
    FakeEnvironment::Vars vars;
    const char* roaming;
    const char* local;
  };
  // Each base is resolved separately. In the last row the empty APPDATA counts as unset, so
  // roaming falls to /xc while local still comes from LOCALAPPDATA as /l.
  const Case cases[] = {
      {{{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/xc"}, {"HOME", "/h"}}, "/r", "/l"},
      {{{"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}}, "/xc", "/xd"},
      {{{"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
      {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xc"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/xc", "/l"},
  };
  for (const auto& c : cases) {
    FakeEnvironment env(c.vars);
    auto f = data_folders(env);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->roaming, std::filesystem::path(c.roaming) / "com.kestranlabs.vornu");
    EXPECT_EQ(f->local, std::filesystem::path(c.local) / "com.kestranlabs.vornu");
  }
  FakeEnvironment none;
  EXPECT_FALSE(data_folders(none));
}

TEST(Environment, GetRefusesInvalidUnicode) {
  // The byte 0xFF cannot occur in valid UTF-8, so raw hands it back while get yields nothing, just
  // as for the missing C.
  FakeEnvironment env{{"A", "x"}, {"B", "\xFF"}};
  EXPECT_EQ(env.get("A"), "x");
  EXPECT_EQ(env.raw("B"), "\xFF");
  EXPECT_FALSE(env.get("B"));
  EXPECT_FALSE(env.get("C"));
  env.unset("A");
  EXPECT_FALSE(env.raw("A"));
  EXPECT_TRUE(system_environment().raw("PATH").has_value());
}

TEST(MemoryRegistry, ReadsRegSzLikeRegGetValue) {
  MemoryRegistry reg;
  reg.set_sz(Hive::LocalMachine, "Software\\A", "V", u"abc");
  // Key and value names match regardless of case. The explicit length 4 keeps the terminating NUL
  // in the expected string.
  EXPECT_EQ(reg.read_sz(Hive::LocalMachine, "SOFTWARE\\a", "v", 256), std::u16string(u"abc\0", 4));
  // Exactly fits: three units and the added NUL are eight bytes.
  EXPECT_TRUE(reg.read_sz(Hive::LocalMachine, "Software\\A", "V", 8));
  EXPECT_EQ(reg.read_sz(Hive::LocalMachine, "Software\\A", "V", 7).error(), RegError::MoreData);
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, "Software\\A", "V", 256).error(), RegError::NotFound);
  EXPECT_EQ(reg.read_sz(Hive::LocalMachine, "Software\\A", "W", 256).error(), RegError::NotFound);
  reg.set(Hive::LocalMachine, "Software\\A", "D", {RegType::Dword, u""});
  EXPECT_EQ(reg.read_sz(Hive::LocalMachine, "Software\\A", "D", 256).error(), RegError::UnsupportedType);
  reg.fail_key(Hive::LocalMachine, "software\\a", RegError::AccessDenied);
  EXPECT_EQ(reg.read_sz(Hive::LocalMachine, "Software\\A", "V", 256).error(), RegError::AccessDenied);
  // Setting NotFound lifts the earlier AccessDenied: the stored value is readable again.
  reg.fail_key(Hive::LocalMachine, "software\\a", RegError::NotFound);
  EXPECT_TRUE(reg.read_sz(Hive::LocalMachine, "Software\\A", "V", 256));
  reg.remove(Hive::LocalMachine, "Software\\A", "V");
  EXPECT_FALSE(reg.get(Hive::LocalMachine, "Software\\A", "V"));
}

TEST(UiLanguage, FromTheLocaleVariables) {
  // A non-empty LC_ALL or LC_MESSAGES beats LANG, and an empty LC_ALL is passed over.
  const std::pair<FakeEnvironment::Vars, std::uint16_t> cases[] = {
      {{}, 0x0409},
      {{{"LANG", "ja_JP.UTF-8"}}, 0x0411},
      {{{"LANG", "C"}}, 0x0409},
      {{{"LANG", "de_DE.UTF-8"}}, 0x0407},
      {{{"LANG", "en_GB"}, {"LC_ALL", "ja_JP"}}, 0x0411},
      {{{"LANG", "ja_JP"}, {"LC_MESSAGES", "en_US"}}, 0x0409},
      {{{"LANG", "ja_JP"}, {"LC_ALL", ""}}, 0x0411},
  };
  for (const auto& [vars, want] : cases) {
    FakeEnvironment env(vars);
    EXPECT_EQ(StandInUiLanguage(env).user_default_ui_language(), want);
  }
  StandInUiLanguage set(langid_english_us);
  set.set(langid_japanese);
  EXPECT_EQ(set.user_default_ui_language(), 0x0411);
  // The primary language is the low ten bits: 0x0809 & 0x3FF is 9.
  EXPECT_EQ(primary_language(0x0809), 9);
}

}  // namespace
}  // namespace vornu::platform
