// The small system functions core uses, on Windows: wide paths and environment, the executable's
// path, random bytes, files, TLS roots.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "core/base/fs.hpp"
#include "core/system/environment_variable.hpp"
#include "core/system/executable_path.hpp"
#include "core/system/files.hpp"
#include "core/system/random_bytes.hpp"
#include "core/system/tls_roots.hpp"
#include "core/system/utf8_path.hpp"
#include "core/system/version_command.hpp"
#include "app/shell/app_setup.hpp"
#include "platform/environment.hpp"
#include "wine_skip.hpp"

namespace vornu {
namespace {

constexpr char utf8_name[] = "\xD0\x92\xD0\xBB\xD0\xB0\xD0\xB4 \xE5\xB1\xB1\xE7\x94\xB0";  // "Влад 山田"
constexpr wchar_t wide_name[] = L"\u0412\u043B\u0430\u0434 \u5C71\u7530";

TEST(WindowsPaths, Utf8TextMakesTheWidePathAndComesBack) {
  auto p = system::path_from_utf8(utf8_name);
  EXPECT_EQ(p.native(), std::wstring(wide_name));
  EXPECT_EQ(system::path_to_utf8(p), utf8_name);
  // An unpaired surrogate, which a Windows file name may hold, reads back as U+FFFD.
  EXPECT_EQ(system::path_to_utf8(std::filesystem::path(std::wstring(L"a\xD800z"))), "a\xEF\xBF\xBDz");
}

TEST(WindowsEnvironment, VariablesAreReadWide) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORNU_TEST_\u0412\u0410\u0420", wide_name));
  EXPECT_EQ(system::environment_variable("VORNU_TEST_\xD0\x92\xD0\x90\xD0\xA0"), std::optional<std::string>(utf8_name));
  EXPECT_EQ(platform::system_environment().get("VORNU_TEST_\xD0\x92\xD0\x90\xD0\xA0"), std::optional<std::string>(utf8_name));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORNU_TEST_EMPTY", L""));
  EXPECT_EQ(system::environment_variable("VORNU_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(system::environment_variable("VORNU_TEST_NOT_SET"), std::nullopt);
  std::wstring long_value(5000, L'\u5C71');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORNU_TEST_LONG", long_value.c_str()));
  EXPECT_EQ(system::environment_variable("VORNU_TEST_LONG")->size(), 15000u);
}

TEST(WindowsExecutable, PathIsThisProgram) {
  auto p = system::executable_path();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), std::filesystem::path(L"test_windows.exe"));
  EXPECT_TRUE(std::filesystem::exists(*p));
}

TEST(WindowsRandom, BytesComeFromTheSystemGenerator) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(system::random_bytes(a));
  ASSERT_TRUE(system::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(system::random_bytes({}));
}

TEST(WindowsFiles, WritesReadsAppendsAndRenamesUnderAWideFolder) {
  testing::WideTempDir dir(wide_name);
  auto file = dir.path / L"\u5C71.json";
  ASSERT_TRUE(fs::replace_file(file, fs::json_tmp_path(file), "{\"a\":1}"));
  EXPECT_EQ(fs::read_file(file), std::optional<std::string>("{\"a\":1}"));
  EXPECT_FALSE(std::filesystem::exists(fs::json_tmp_path(file)));
  EXPECT_EQ(system::read_prefix(file, 3).value(), "{\"a");

  auto log = system::AppendFile::open(dir.path / L"app.log");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("one\n"));
  // Another process may rename the file while it is open (log rotation).
  ASSERT_TRUE(system::rename_file(dir.path / L"app.log", dir.path / L"app.log.1"));
  ASSERT_TRUE(log->append("two\n"));
  EXPECT_EQ(log->size().value(), 8u);
  log->close();
  EXPECT_EQ(fs::read_file(dir.path / L"app.log.1"), std::optional<std::string>("one\ntwo\n"));
  EXPECT_TRUE(system::remove_file(dir.path / L"app.log.1"));
  EXPECT_TRUE(system::remove_file(dir.path / L"app.log.1"));  // missing: nothing to do

  EXPECT_FALSE(fs::sync_directory(dir.path / L"missing"));
  EXPECT_FALSE(system::read_prefix(dir.path / L"missing", 4));

  // A new file is made, never written over what has the name.
  auto setup = dir.path / L"vornu-0.5.0-setup.exe";
  ASSERT_TRUE(system::write_new_file(setup, "MZ first"));
  EXPECT_EQ(fs::read_file(setup), std::optional<std::string>("MZ first"));
  EXPECT_FALSE(system::write_new_file(setup, "MZ second"));
  EXPECT_EQ(fs::read_file(setup), std::optional<std::string>("MZ first"));
  EXPECT_FALSE(system::write_new_file(dir.path / L"missing" / L"setup.exe", "MZ"));
}

TEST(WindowsTlsRoots, TheRootStoreIsLoadedAndNoBuildMachinePathIsTrusted) {
  // The build machine's prefix must never be where a user's OpenSSL looks for trust.
  EXPECT_EQ(std::string(X509_get_default_cert_dir()), "C:/Program Files/Common Files/SSL/certs");
  EXPECT_EQ(system::environment_variable("SSL_CERT_FILE"), std::nullopt) << "the Linux bundle would leak in";
  EXPECT_EQ(system::environment_variable("SSL_CERT_DIR"), std::nullopt) << "the Linux folder would leak in";
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  system::add_system_roots(store);
  int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_free(store);
  EXPECT_GT(count, 10) << "the ROOT store gave no certificates";
}

TEST(WindowsVersion, TheVersionCommandNamesTheSystemsVersion) {
  auto out = system::version_command_output();
  ASSERT_TRUE(out) << "cmd /C ver did not run";
  EXPECT_NE(out->find("Windows"), std::string::npos) << *out;
  const std::string text = app::os_version_text();
  EXPECT_EQ(text, app::os_version_from_output(*out));
  if (testing::under_wine() && out->find('[') == std::string::npos) {
    // Wine's `ver` prints "Microsoft Windows 6.1.7601", without the bracket Windows puts round
    // its version: the word is then empty, as for any output without one.
    EXPECT_EQ(text, "windows ");
    GTEST_SKIP() << "wine's ver prints no bracketed version: " << *out;
  }
  // "Microsoft Windows [Version 10.0.22631.4602]"
  const std::string word = text.substr(std::string_view("windows ").size());
  EXPECT_FALSE(word.empty()) << *out;
  EXPECT_TRUE(std::ranges::all_of(word, [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) << word;
}

}  // namespace
}  // namespace vornu
