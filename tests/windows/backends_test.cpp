// The Windows backends against the real system calls (under wine where these tests run here).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace vornu {
namespace {

using platform::Hive;
using platform::RegError;
using platform::windows::WindowsRegistry;

// These tests drive the Windows backends for credentials, the registry, known folders, interface
// language, power events and folder links, and check most results against direct Win32 calls.
// Credential and registry tests build their names from a random suffix, so entries left by another
// run do not disturb them, and they remove what they wrote. Where an account or wine cannot do a
// step, the loop notes the reason, goes on to the next case and reports a skip only at the end, so
// whatever can be checked still is.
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
  // value() unwraps the result of the call, so what is tested here is the optional inside it: the
  // secret must still exist after the delete for another user reported success.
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
  // Reads past the store, straight from Credential Manager, to pin the stored form: the target
  // name is the bare service with no user in it. path_from_utf8 serves only as the UTF-8 to UTF-16
  // conversion.
  ASSERT_TRUE(CredReadW(system::path_from_utf8(service).c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(std::wstring(cred->UserName), L"apiKey");
  // The size is in bytes: "vk_x" is 4 UTF-16 units of 2 bytes, so 8. A stored terminator would
  // make it 10.
  EXPECT_EQ(cred->CredentialBlobSize, 8u);  // UTF-16 text, no terminator
  CredFree(cred);
  ASSERT_TRUE(store.delete_secret(service, "apiKey"));
}

// Each test gets a fresh fixture and so a key of its own that does not exist yet. The destructor
// also runs after a failed ASSERT; its result is dropped because a test may never have created the
// key.
struct RegistryFixture : ::testing::Test {
  WindowsRegistry reg;
  std::string key = "Software\\" + unique("VornuTest");
  ~RegistryFixture() override { (void)reg.delete_tree(Hive::CurrentUser, key); }
};

TEST_F(RegistryFixture, StringsWithTheBufferRulesOfRegGetValue) {
  EXPECT_EQ(reg.key_exists(Hive::CurrentUser, key).value(), false);
  // A missing key gives the same error as a missing value.
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key, "v", 64).error(), RegError::NotFound);
  // Neither the key nor its subkey exists yet, so this write has to create both levels; the check
  // of the parent key below depends on that.
  ASSERT_TRUE(reg.write_sz(Hive::CurrentUser, key + "\\deeper", "v", u"\"C:\\\u0412\" --autostart"));
  EXPECT_EQ(reg.key_exists(Hive::CurrentUser, key).value(), true);
  auto v = reg.read_sz(Hive::CurrentUser, key + "\\deeper", "v", 512);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::u16string(u"\"C:\\\u0412\" --autostart") + u'\0');  // the terminator comes with it
  // The text is 18 UTF-16 units, 19 with its terminator, so a limit of 8 is too small whether it
  // counts units or bytes. The caller gets an error, not a cut string.
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key + "\\deeper", "v", 8).error(), RegError::MoreData);
  // Names ignore ASCII case, as Windows does.
  EXPECT_TRUE(reg.read_sz(Hive::CurrentUser, key + "\\DEEPER", "V", 512));
  ASSERT_TRUE(reg.delete_value(Hive::CurrentUser, key + "\\deeper", "v"));
  // Unlike delete_secret, deleting a value that is already gone is reported as an error.
  EXPECT_EQ(reg.delete_value(Hive::CurrentUser, key + "\\deeper", "v").error(), RegError::NotFound);
}

TEST_F(RegistryFixture, AStringIsStoredWithItsTerminator) {
  // RegGetValueW adds a missing terminator on reading, so only the stored bytes show it.
  ASSERT_TRUE(reg.write_sz(Hive::CurrentUser, key, "v", u"abc"));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, system::path_from_utf8(key).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0, bytes = 0;
  // With no data buffer the call only reports the type and the stored size. This raw query does
  // not repair a missing terminator, which is why it is used here instead of read_sz.
  EXPECT_EQ(RegQueryValueExW(k, L"v", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // "abc" and its terminator are 4 units, 8 bytes; 6 would mean the terminator was not stored.
  EXPECT_EQ(bytes, 4 * sizeof(wchar_t));
}

TEST_F(RegistryFixture, ClassesRootIsTheMergedViewOfTheMachinesAndTheUsersClasses) {
  // Protocol handlers are looked up there: installed for everyone (the machine's classes) or for
  // this user alone (the user's).
  const std::u16string command = u"\"C:\\x.exe\" \"%1\"";
  const std::u16string stored = command + std::u16string(1, u'\0');
  struct Side {
    Hive hive;
    const char* name;
  } sides[] = {{Hive::LocalMachine, "machine"}, {Hive::CurrentUser, "user"}};
  std::vector<std::string> not_here;
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    // Each side gets a new class name, so what the merged view returns can only have come from the
    // hive being tested.
    const std::string cls = unique("vornu-test-class");
    // This hides the fixture's key, and the fixture's destructor does not cover it, so the loop
    // has to delete the class itself.
    const std::string key = "Software\\Classes\\" + cls;
    auto written = reg.write_sz(side.hive, key + "\\shell\\open\\command", "", command);
    // Only a refusal for lack of rights excuses a side, since writing the machine's classes
    // usually needs an elevated account. Other errors fail at the ASSERT below.
    if (!written && written.error() == RegError::AccessDenied) {
      not_here.push_back(std::string(side.name) + "'s classes cannot be written by this account");
      continue;
    }
    ASSERT_TRUE(written);
    // Read first, then delete, and judge the result only afterwards: a failing ASSERT leaves the
    // test at once and would otherwise leave the class behind.
    auto merged = reg.read_sz(Hive::ClassesRoot, cls + "\\shell\\open\\command", "", 512);
    (void)reg.delete_tree(side.hive, key);
    // The excuse is narrow on purpose: the user's side, under wine, and NotFound. The same result
    // on Windows or for the machine's side is a failure.
    if (!merged && merged.error() == RegError::NotFound && side.hive == Hive::CurrentUser && testing::under_wine()) {
      not_here.push_back("wine's HKEY_CLASSES_ROOT shows the machine's classes only");
      continue;
    }
    ASSERT_TRUE(merged) << "error " << static_cast<long>(merged.error());
    EXPECT_EQ(*merged, stored);
    // Not the user's own root, where nothing of the kind is.
    EXPECT_EQ(reg.key_exists(Hive::CurrentUser, cls).value(), false);
  }
  if (!not_here.empty()) GTEST_SKIP() << fmt::format("{}", fmt::join(not_here, "; "));
}

TEST_F(RegistryFixture, BinaryValuesNeedTheirKeyAndKeepTheirType) {
  std::vector<std::uint8_t> bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // write_binary does not create a missing key, whereas write_sz does; the string written next is
  // what brings the key into being.
  EXPECT_EQ(reg.write_binary(Hive::CurrentUser, key, "b", bytes).error(), RegError::NotFound);
  ASSERT_TRUE(reg.write_sz(Hive::CurrentUser, key, "s", u"x"));
  ASSERT_TRUE(reg.write_binary(Hive::CurrentUser, key, "b", bytes));
  EXPECT_EQ(reg.read_binary(Hive::CurrentUser, key, "b").value(), bytes);
  // The value exists, but its type does not match the reader; this is kept apart from NotFound in
  // both directions.
  EXPECT_EQ(reg.read_sz(Hive::CurrentUser, key, "b", 64).error(), RegError::UnsupportedType);
  EXPECT_EQ(reg.read_binary(Hive::CurrentUser, key, "s").error(), RegError::UnsupportedType);
}

TEST_F(RegistryFixture, TheLinkSchemeClassOpensThisProgram) {
  // Written under a test key of its own: the real class lives in Software\Classes.
  EXPECT_EQ(platform::link_scheme_key("vornu"), "Software\\Classes\\vornu");
  // register_link_scheme writes to the user's real classes, so a scheme other than the program's
  // own keeps an installed handler untouched.
  const std::string scheme = "vornu-test";
  const std::string class_key = platform::link_scheme_key(scheme);
  ASSERT_TRUE(platform::register_link_scheme(reg, scheme, std::filesystem::path(L"C:\\Program Files\\\u5C71\\vornu.exe")));
  auto command = reg.read_sz(Hive::CurrentUser, class_key + "\\shell\\open\\command", "", 1024);
  (void)reg.delete_tree(Hive::CurrentUser, class_key);
  ASSERT_TRUE(command);
  // The path must be quoted because it contains a space; unquoted, the command could be split
  // after "C:\Program". The shell puts the opened link in place of %1, and its quotes keep it one
  // argument.
  EXPECT_EQ(*command, u"\"C:\\Program Files\\\u5C71\\vornu.exe\" \"%1\"" + std::u16string(1, u'\0'));
  // A backslash separates registry keys, so this scheme would name a nested key rather than a
  // class; it is refused.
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
  // The system's own names for them, as every program sees them.
  wchar_t appdata[MAX_PATH], localappdata[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH), 0u);
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", localappdata, MAX_PATH), 0u);
  // equivalent asks whether both paths lead to the same folder, so a difference in spelling, such
  // as case, does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*roaming, std::filesystem::path(appdata))) << roaming->string();
  EXPECT_TRUE(std::filesystem::equivalent(*local, std::filesystem::path(localappdata))) << local->string();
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
  // The first registration is still held by the same object, so a second watch is refused rather
  // than replacing the callback.
  auto again = power.watch([](shell::PowerEvent) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), static_cast<std::uint32_t>(ERROR_ALREADY_REGISTERED));
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMSUSPEND), shell::PowerEvent::Suspend);
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMRESUMEAUTOMATIC), shell::PowerEvent::Resume);
  // Windows sends the automatic resume event on every wake and adds this one when a user is
  // present. Mapping both to Resume would report a single wake twice.
  EXPECT_EQ(platform::windows::WindowsPower::event_of(PBT_APMRESUMESUSPEND), shell::PowerEvent::Other);
}

// A junction made as the system makes one: a mount-point reparse point set on an empty folder.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  // Fails if the name already exists, so the reparse point is only ever set on a new, empty
  // folder.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // CreateFileW opens a folder only with the backup flag; the reparse flag makes the handle refer
  // to the folder itself and not to where it may lead.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // The mount-point layout of REPARSE_DATA_BUFFER: tag, length, reserved, then four offsets and
  // lengths in bytes into the path buffer, which holds both names with their terminators.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // 8 bytes of header, 8 for the four offsets and lengths, then the names. For the target C:\t the
  // names take (8 + 1 + 4 + 1) * 2 = 28 bytes, so the buffer has 44.
  std::vector<std::uint8_t> buf(8 + 8 + names);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<std::uint8_t>(v & 0xFF);
    buf[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The length counts only what follows the 8-byte header: 36 for C:\t.
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  // Offsets step over the terminator but lengths leave it out. For C:\t the substitute name is at
  // 0 with length 16, and the print name at 18 with length 8.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &returned, nullptr);
  CloseHandle(h);
  return ok != 0;
}

TEST(WindowsFolderLinks, ASymlinkAndAJunctionAreLinksAndGoAloneWithTheirTargetsKept) {
  testing::WideTempDir dir(L"\u5C71");
  auto target = dir.path / L"target";
  std::filesystem::create_directories(target);
  { std::ofstream(target / L"chunk.flac") << "audio"; }
  auto links = platform::local_folder_links();
  EXPECT_EQ(links->entry_kind(target), platform::EntryKind::Folder);
  EXPECT_EQ(links->entry_kind(target / L"chunk.flac"), platform::EntryKind::Other);
  // Nothing at the path gives no kind at all, which is distinct from Other, the answer for a plain
  // file.
  EXPECT_EQ(links->entry_kind(dir.path / L"none"), std::nullopt);

  struct Case {
    const wchar_t* name;
    std::function<std::optional<DWORD>(const std::filesystem::path&)> make;  // the error, if any
  } cases[] = {
      {L"symlink",
       [&](const std::filesystem::path& link) -> std::optional<DWORD> {
         // Unprivileged creation needs developer mode on Windows; it is refused otherwise.
         if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
           return std::nullopt;
         return GetLastError();
       }},
      {L"junction",
       [&](const std::filesystem::path& link) -> std::optional<DWORD> {
         if (make_junction(link, target)) return std::nullopt;
         return GetLastError();
       }},
  };
  std::vector<std::string> not_here;
  for (const auto& c : cases) {
    SCOPED_TRACE(system::path_to_utf8(std::filesystem::path(c.name)));
    const auto link = dir.path / c.name;
    if (auto err = c.make(link)) {
      // Each excuse is tied to one error and one platform: a missing privilege counts only on
      // Windows, unsupported reparse data only under wine.
      if (*err == ERROR_PRIVILEGE_NOT_HELD && !testing::under_wine()) {
        not_here.push_back("this account may not create symbolic links (developer mode is off)");
        continue;
      }
      if (*err == ERROR_NOT_SUPPORTED && testing::under_wine()) {
        not_here.push_back("wine sets no mount-point reparse data (error 50)");
        continue;
      }
      // ADD_FAILURE does not leave the test, so the other kind of link is still tried.
      ADD_FAILURE() << "cannot make the link: error " << *err;
      continue;
    }
    // GetFileAttributesW describes the link itself and does not follow it, so the reparse bit
    // shows that a link was made and not a plain folder.
    ASSERT_EQ(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    if (testing::under_wine() && !std::filesystem::exists(link / L"chunk.flac")) {
      // Wine records the link but it leads nowhere, and its attributes cannot be read whole.
      not_here.push_back("wine makes a symbolic link that does not lead to its target");
      (void)RemoveDirectoryW(link.c_str());
      continue;
    }
    EXPECT_EQ(links->entry_kind(link), platform::EntryKind::Link);
    EXPECT_TRUE(std::filesystem::exists(link / L"chunk.flac"));  // it leads to the target
    // The link goes while its target still holds a file: removal must neither descend into the
    // folder nor refuse because it looks non-empty. The two checks below confirm both halves.
    EXPECT_TRUE(links->remove_link(link));
    EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(std::filesystem::exists(target / L"chunk.flac"));  // nothing of the target went
  }
  if (!not_here.empty()) GTEST_SKIP() << fmt::format("{}", fmt::join(not_here, "; "));
}

}  // namespace
}  // namespace vornu
