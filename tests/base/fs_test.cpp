#include "core/base/fs.hpp"
#include "core/system/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace vornu::fs {
namespace {

namespace stdfs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("vornu_fs_test_" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

TEST_F(ReadFile, ReadsWhatReplaceFileWroteAndNothingOnFailure) {
  std::string bytes("a\0b", 3);
  bytes += std::string(20000, 'x');  // longer than one read
  ASSERT_TRUE(replace_file(dir_ / "f.json", json_tmp_path(dir_ / "f.json"), bytes));
  EXPECT_EQ(read_file(dir_ / "f.json"), bytes);
  EXPECT_EQ(read_file(dir_ / "missing.json"), std::nullopt);
  EXPECT_EQ(read_file(dir_), std::nullopt);  // a folder
}

// The updater's installer file: made anew or not at all, never through a link left there.
TEST_F(ReadFile, AWriteOfANewFileRefusesAnyExistingNameAndLinks) {
  ASSERT_TRUE(system::write_new_file(dir_ / "setup.exe", "first"));
  EXPECT_EQ(read_file(dir_ / "setup.exe"), "first");
  EXPECT_FALSE(system::write_new_file(dir_ / "setup.exe", "second"));
  EXPECT_EQ(read_file(dir_ / "setup.exe"), "first");
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "link.exe");
  EXPECT_FALSE(system::write_new_file(dir_ / "link.exe", "through"));
  EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(system::write_new_file(dir_ / "missing" / "setup.exe", "x"));
}

}  // namespace
}  // namespace vornu::fs
