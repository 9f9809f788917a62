// The credential store's stand-in: a private file that a later run (a new store object) reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/file_secret_store.hpp"

namespace vornu::platform {
namespace {

namespace stdfs = std::filesystem;

// Owns one fresh directory for a test and removes it at scope exit, so a failed ASSERT that
// returns early still cleans up.
struct PrivateDir {
  stdfs::path path;
  PrivateDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string rather than a literal.
    std::string t = (stdfs::temp_directory_path() / "vornu_secrets_XXXXXX").string();
    path = ::mkdtemp(t.data());  // 0700
  }
  ~PrivateDir() {
    ::chmod(path.c_str(), 0700);
    stdfs::remove_all(path);
  }
};

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits: a regular file's 0100600 becomes 0600. A failed lstat gives 0, which cannot match the
// expected 0600.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileSecretStore, ALaterRunFindsWhatWasStoredAndTheFileStaysPrivate) {
  PrivateDir dir;
  // Every byte survives: a NUL, line breaks, blanks and bytes that are not UTF-8.
  const std::string odd("a\0b\n c\r\xff\xfe", 9);
  {
    FileSecretStore store(dir.path, "com.kestranlabs.vornu.credentials");
    // Two layers: the outer result says whether the read worked, the inner optional whether an
    // entry exists. A missing entry is a success holding an empty optional.
    EXPECT_EQ(store.read_secret("com.kestranlabs.vornu", "apiKey").value(), std::optional<std::string>());
    ASSERT_TRUE(store.write_secret("com.kestranlabs.vornu", "apiKey", "vk_first"));
    // Same service and user as the line before, so this must replace the value; the later read
    // expects vk_second.
    ASSERT_TRUE(store.write_secret("com.kestranlabs.vornu", "apiKey", "vk_second"));
    ASSERT_TRUE(store.write_secret("other service", "user\n1", odd));
  }
  const auto file = dir.path / "com.kestranlabs.vornu.credentials";
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing but the file: no temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 1u);

  // The first store object is gone by now, so these values have to come from the file.
  FileSecretStore later(dir.path, "com.kestranlabs.vornu.credentials");
  EXPECT_EQ(later.read_secret("com.kestranlabs.vornu", "apiKey").value(), std::optional<std::string>("vk_second"));
  EXPECT_EQ(later.read_secret("other service", "user\n1").value(), std::optional<std::string>(odd));
  EXPECT_EQ(later.read_secret("com.kestranlabs.vornu", "other").value(), std::optional<std::string>());
  ASSERT_TRUE(later.delete_secret("com.kestranlabs.vornu", "apiKey"));
  ASSERT_TRUE(later.delete_secret("com.kestranlabs.vornu", "apiKey"));  // nothing there: fine
  // Another new store shows that the deletion reached the file and not just the state of the
  // object that did it.
  EXPECT_EQ(FileSecretStore(dir.path, "com.kestranlabs.vornu.credentials").read_secret("com.kestranlabs.vornu", "apiKey").value(),
            std::optional<std::string>());
  ASSERT_TRUE(later.delete_secret("other service", "user\n1"));
  EXPECT_FALSE(stdfs::exists(file));  // the last entry takes the file with it
}

TEST(FileSecretStore, RefusesAFolderOrFileOthersCouldReachAndADamagedFile) {
  PrivateDir dir;
  const auto file = dir.path / "c.credentials";
  ASSERT_TRUE(FileSecretStore(dir.path, "c.credentials").write_secret("s", "u", "vk_kept"));

  struct Case {
    const char* what;
    // make breaks one condition and undo restores it exactly, because the next case starts from
    // the same folder and file.
    std::function<void()> make;
    std::function<void()> undo;
  };
  // Holds the real file during the link case. The rename keeps its 0600 mode and this folder is
  // 0700 too, so the link is the only thing left to refuse.
  PrivateDir other;
  const Case cases[] = {
      {"a folder others may enter", [&] { ::chmod(dir.path.c_str(), 0711); }, [&] { ::chmod(dir.path.c_str(), 0700); }},
      {"a file others may read", [&] { ::chmod(file.c_str(), 0640); }, [&] { ::chmod(file.c_str(), 0600); }},
      {"a link in place of the file",
       [&] {
         stdfs::rename(file, other.path / "real");
         stdfs::create_symlink(other.path / "real", file);
       },
       [&] {
         stdfs::remove(file);
         stdfs::rename(other.path / "real", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    FileSecretStore store(dir.path, "c.credentials");
    // False here means the read itself failed, unlike a missing entry, which would still be a
    // success.
    EXPECT_FALSE(store.read_secret("s", "u"));
    EXPECT_FALSE(store.write_secret("s", "u", "vk_new"));
    EXPECT_FALSE(store.delete_secret("s", "u"));
    c.undo();
    // The same store object works again once the condition is undone, so a refusal must not stick.
    // Reading vk_kept also proves that the refused write and delete changed nothing.
    EXPECT_EQ(store.read_secret("s", "u").value(), std::optional<std::string>("vk_kept"));
  }

  // A link to a private folder is not the folder.
  auto link = other.path / "link";
  stdfs::create_directory_symlink(dir.path, link);
  EXPECT_FALSE(FileSecretStore(link, "c.credentials").read_secret("s", "u"));
  // No private folder at all.
  EXPECT_FALSE(FileSecretStore({}, "c.credentials").read_secret("s", "u"));
  EXPECT_FALSE(FileSecretStore({}, "c.credentials").write_secret("s", "u", "vk_x"));

  // A damaged file is reported, and left as it is rather than replaced.
  std::ofstream(file, std::ios::trunc) << "vornu-credentials 1\nzz\n";
  // Truncating an existing file keeps its mode, so the refusals below come from the content and
  // not from permissions.
  FileSecretStore store(dir.path, "c.credentials");
  EXPECT_FALSE(store.read_secret("s", "u"));
  EXPECT_FALSE(store.write_secret("s", "u", "vk_new"));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "vornu-credentials 1\nzz\n");
}

}  // namespace
}  // namespace vornu::platform
