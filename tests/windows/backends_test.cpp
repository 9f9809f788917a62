// The Windows backends against the real system calls (under wine where these tests run here).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/build.hpp"
#include "core/system/utf8_path.hpp"
#include "platform/folder_links.hpp"
#include "platform/link_scheme_registration.hpp"
#include "platform/windows/credential_store.hpp"
#include "platform/windows/known_folders.hpp"
#include "platform/windows/power.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/ui_language.hpp"
#include "wine_skip.hpp"

#include <wincred.h>

namespace vornu {
namespace {

using platform::Hive;
using platform::RegError;
using platform::windows::WindowsRegistry;

std::string unique(std::string_view stem) { return fmt::format("{}-{}", stem, secure_random_hex(6).value_or("0")); }

TEST(WindowsCredentials, WriteReadReplaceAndDelete) {
  platform::windows::CredentialManagerStore store;
  const std::string service = unique("com.kestranlabs.vornu.test");
  EXPECT_EQ(store.read_secret(service, "apiKey").value(), std::nullopt);
  ASSERT_TRUE(store.write_secret(service, "apiKey", "vk_first"));
  EXPECT_EQ(store.read_secret(service, "apiKey").value(), std::optional<std::string>("vk_first"));
  ASSERT_TRUE(store.write_secret(service, "apiKey", "vk_\xE5\xB1\xB1"));  // replaced, not added
  EXPECT_EQ(store.read_secret(service, "apiKey").value(), std::optional<std::string>("vk_\xE5\xB1\xB1"));
  // The entry is the service's, held for its user: another user finds none and removes none.
  EXPECT_EQ(store.read_secret(service, "other").value(), std::nullopt);
  ASSERT_TRUE(store.delete_secret(service, "other"));
  EXPECT_TRUE(store.read_secret(service, "apiKey").value());
  ASSERT_TRUE(store.delete_secret(service, "apiKey"));
  EXPECT_EQ(store.read_secret(service, "apiKey").value(), std::nullopt);
  EXPECT_TRUE(store.delete_secret(service, "apiKey"));  // gone already: nothing to do
}

TEST(WindowsCredentials, TheTargetIsTheServiceItself) {
  platform::windows::CredentialManagerStore store;
  const std::string service = unique("com.kestranlabs.vornu.test");
  ASSERT_TRUE(store.write_secret(service, "apiKey", "vk_x"));
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(system::path_from_utf8(service).c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(std::wstring(cred->UserName), L"apiKey");
  EXPECT_EQ(cred->CredentialBlobSize, 8u);  // UTF-16 text, no terminator
  CredFree(cred);
  ASSERT_TRUE(store.delete_secret(service, "apiKey"));
}

struct RegistryFixture : ::testing::Test {
  WindowsRegistry reg;
  std::string key = "Software\\" + unique("VornuTest");
  ~RegistryFixture() override { (void)reg.delete_tree(Hive::CurrentUser, key); }
};

TEST_F(RegistryFixture, StringsWithTheBufferRulesOfRegGetValue) {
  EXPECT_EQ(reg.key_exists(Hive::CurrentUser, key).value(), false);
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key, "v", 64).error(), RegError::NotFound);
  ASSERT_TRUE(reg.write_sz(Hive::CurrentUser, key + "\\deeper", "v", u"\"C:\\\u0412\" --autostart"));
  EXPECT_EQ(reg.key_exists(Hive::CurrentUser, key).value(), true);
  auto v = reg.read_sz(Hive::CurrentUser, key + "\\deeper", "v", 512);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::u16string(u"\"C:\\\u0412\" --autostart") + u'\0');  // the terminator comes with it
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key + "\\deeper", "v", 8).error(), RegError::MoreData);
  // Names ignore ASCII case, as Windows does.
  EXPECT_TRUE(reg.read_sz(Hive::CurrentUser, key + "\\DEEPER", "V", 512));
  ASSERT_TRUE(reg.delete_value(Hive::CurrentUser, key + "\\deeper", "v"));
  EXPECT_EQ(reg.delete_value(Hive::CurrentUser, key + "\\deeper", "v").error(), RegError::NotFound);
}

TEST_F(RegistryFixture, BinaryValuesNeedTheirKeyAndKeepTheirType) {
  std::vector<std::uint8_t> bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(reg.write_binary(Hive::CurrentUser, key, "b", bytes).error(), RegError::NotFound);
  ASSERT_TRUE(reg.write_sz(Hive::CurrentUser, key, "s", u"x"));
  ASSERT_TRUE(reg.write_binary(Hive::CurrentUser, key, "b", bytes));
  EXPECT_EQ(reg.read_binary(Hive::CurrentUser, key, "b").value(), bytes);
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key, "b", 64).error(), RegError::UnsupportedType);
  EXPECT_EQ(reg.read_binary(Hive::CurrentUser, key, "s").error(), RegError::UnsupportedType);
}

TEST_F(RegistryFixture, TheLinkSchemeClassOpensThisProgram) {
  // Written under a test key of its own: the real class lives in Software\Classes.
  EXPECT_EQ(platform::link_scheme_key("vornu"), "Software\\Classes\\vornu");
  const std::string scheme = "vornu-test";
  const std::string class_key = platform::link_scheme_key(scheme);
  ASSERT_TRUE(platform::register_link_scheme(reg, scheme, std::filesystem::path(L"C:\\Program Files\\\u5C71\\vornu.exe")));
  auto command = reg.read_sz(Hive::CurrentUser, class_key + "\\shell\\open\\command", "", 1024);
  (void)reg.delete_tree(Hive::CurrentUser, class_key);
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, u"\"C:\\Program Files\\\u5C71\\vornu.exe\" \"%1\"" + std::u16string(1, u'\0'));
  EXPECT_EQ(platform::register_link_scheme(reg, "bad\\scheme", L"C:\\vornu.exe").error(), RegError::UnsupportedType);
}

TEST(WindowsKnownFolders, DataFoldersAreTheIdentifiersUnderTheUsersFolders) {
  auto roaming = platform::windows::known_folder(platform::windows::KnownFolder::RoamingAppData);
  auto local = platform::windows::known_folder(platform::windows::KnownFolder::LocalAppData);
  ASSERT_TRUE(roaming) << roaming.error();
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*roaming));
  EXPECT_TRUE(std::filesystem::is_directory(*local));
  EXPECT_NE(*roaming, *local);
  auto folders = platform::windows::data_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->roaming, *roaming / config::identifier);
  EXPECT_EQ(folders->local, *local / config::identifier);
}

TEST(WindowsUiLanguage, IsALanguageId) {
  std::uint16_t id = platform::windows::system_ui_language().user_default_ui_language();
  EXPECT_NE(id, 0);
  EXPECT_EQ(id, GetUserDefaultUILanguage());
}

TEST(WindowsPower, RegistersOnceWithoutAWindow) {
  platform::windows::WindowsPower power;
  auto first = power.watch([](shell::PowerEvent) {});
  ASSERT_TRUE(first) << "os error " << first.error();
  auto again = power.watch([](shell::PowerEvent) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), static_cast<std::uint32_t>(ERROR_ALREADY_REGISTERED));
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMSUSPEND), shell::PowerEvent::Suspend);
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMRESUMEAUTOMATIC), shell::PowerEvent::Resume);
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMRESUMESUSPEND), shell::PowerEvent::Other);
}

TEST(WindowsFolderLinks, AJunctionIsALinkAndGoesAloneWithItsTargetKept) {
  testing::WideTempDir dir;
  auto target = dir.path / L"target";
  std::filesystem::create_directories(target);
  std::filesystem::path link = dir.path / L"link";
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  if (ec) GTEST_SKIP() << "cannot make a folder link here: " << ec.message();
  auto links = platform::local_folder_links();
  EXPECT_EQ(links->entry_kind(link), platform::EntryKind::Link);
  EXPECT_EQ(links->entry_kind(target), platform::EntryKind::Folder);
  EXPECT_EQ(links->entry_kind(dir.path / L"none"), std::nullopt);
  EXPECT_TRUE(links->remove_link(link));
  EXPECT_FALSE(std::filesystem::exists(link));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

}  // namespace
}  // namespace vornu
