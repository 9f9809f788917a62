/*
 * Gives the store tests whole-file read and write helpers and a fixture over the real file system.
 * SetUp makes a new folder and store before each test. TearDown removes the tree afterwards,
 * ignoring errors.
 */
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/store/session_store.hpp"
#include "platform/folder_links.hpp"

namespace vornu::store_test {

namespace stdfs = std::filesystem;

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A temporary data folder with a "recordings" folder and a store over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vornu-store-XXXXXX").string();
    // mkdtemp fills in the six X characters within the buffer itself, so tmpl holds the real path
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    recordings = root / "recordings";
    stdfs::create_directories(recordings);
    store = std::make_shared<SessionStore>(recordings, platform::local_folder_links());
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }

  stdfs::path root, recordings;
  std::shared_ptr<SessionStore> store;
};

}  // namespace vornu::store_test
