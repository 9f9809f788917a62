// scripts/release-key makes a key pair and signatures the updater accepts, with OpenSSL alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/fs.hpp"
#include "platform/shell/minisign.hpp"
#include "support/temp_dir.hpp"

namespace vornu {
namespace {

// Runs the release-key script as a child process and hands the files it writes to the updater's
// own key parser and signature check, so both sides must agree on the formats. Each step needs the
// files of the one before: signing uses the key folder that the first command made. A command's
// output is thrown away; its exit status is the result.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(ReleaseKeyScript, SignsAPackageThatTheUpdaterVerifiesWithTheMadeKey) {
  testing::TempDir t;
  const std::string script = std::string(VORNU_SOURCE_DIR) + "/scripts/release-key";
  const auto keys = t.path / "keys";
  ASSERT_EQ(run(script + " new " + keys.string()), 0);
  // The mask keeps the group and other bits: mode 0600 gives none, while 0640 would leave
  // group_read and fail.
  EXPECT_EQ(std::filesystem::status(keys / "vornu-release.key.pem").permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_NE(run(script + " new " + keys.string()), 0) << "an existing private key must never be replaced";

  const auto package = t.path / "vornu-0.5.0-setup.exe";
  // The stream is a temporary, closed at the end of this statement, so the whole package is on
  // disk before the script signs it.
  std::ofstream(package, std::ios::binary) << std::string(100000, 'x') << "installer";
  ASSERT_EQ(run(script + " sign " + keys.string() + " " + package.string() + " 0.5.0"), 0);

  auto key = shell::parse_minisign_key(*fs::read_file(keys / "vornu-release.pub"));
  ASSERT_TRUE(key) << key.error();
  auto signature = fs::read_file(t.path / "vornu-0.5.0-setup.exe.minisig");
  ASSERT_TRUE(signature);
  auto comment = shell::verify_minisign(*key, *signature, *fs::read_file(package));
  ASSERT_TRUE(comment) << comment.error();
  EXPECT_EQ(*comment, "version:0.5.0 file:vornu-0.5.0-setup.exe");
  EXPECT_FALSE(shell::verify_minisign(*key, *signature, "another package"));

  // The build setting reads the public-key file as the configuration holds it.
  auto from_base64 = shell::base64_decode(shell::base64_encode(*fs::read_file(keys / "vornu-release.pub")));
  EXPECT_TRUE(shell::parse_minisign_key(*from_base64));
}

}  // namespace
}  // namespace vornu
