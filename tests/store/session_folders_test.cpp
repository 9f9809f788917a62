/*
 * Checks a session store against real folders: which ids may name a folder, how a folder is
 * removed, and which sessions a listing returns and in what order. The StoreTest cases build a
 * state by saving records or by writing files directly, then check both the returned value and
 * what is left on disk. Where the real file system cannot give the wanted answer or timing, a
 * second store over the same folder gets a substitute link layer. The last test also runs a
 * deletion and a save on two threads, with latches fixing their order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "store_fixture.hpp"

namespace vornu::store_test {
namespace {

using namespace std::chrono_literals;

// The first characters rise from id_a to id_c, and the listing test uses that order to check
// sessions with equal start times.
constexpr std::string_view id_a = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view id_b = "1a2b3c4d-0000-4000-8000-00000000000b";
constexpr std::string_view id_c = "2a2b3c4d-0000-4000-8000-00000000000c";
constexpr std::string_view id_upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";

// The result is dereferenced unchecked, so the text must be one that parses.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Sets the four fields without which a stored record cannot be read back; the rest keep their
// defaults.
SessionRecord record(std::string_view id, std::string_view started, SessionPhase phase = SessionPhase::Recording) {
  SessionRecord r;
  r.id = id;
  r.started_at = at(started);
  r.server_base = "https://app.vornu.example";
  r.phase = phase;
  return r;
}

// Several of the bad ids are still 36 characters long, so a length check alone would let them
// through. The hyphens must stand at offsets 8, 13, 18 and 23, with hex digits of either case
// elsewhere.
TEST(SessionId, AcceptsOnlyTheUuidTextForm) {
  struct Case {
    // An owning string keeps the zero byte appended in one case below. Built from a plain literal,
    // the text would stop at that byte and fail for its length instead.
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", true},
      {"AbCdEf01-2345-6789-abcd-EF0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not examined
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5", false},    // one short
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b0", false},  // one long
      {"0f8e4c2a1-b3d-4e5f-8a9b-0c1d2e3f4a5b", false},   // "-" moved
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a-5", false},
      {"0f8e4c2a-1b3d-4e5f-8a9b0-c1d2e3f4a5b", false},
      {"0f8e4c2a-1b3d-4e5f-8a9g-0c1d2e3f4a5b", false},   // "g"
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5B ", false},
      {"{f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5}", false},
      {"..%2f..-/../-/../-/../-../../../etc/", false},
      {"../../../-../-../-../-/../../../../a", false},
      {"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a/b", false},
      {std::string("0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5") + '\0', false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_id(c.id), c.valid) << c.id;
}

TEST_F(StoreTest, SessionDirJoinsOnlyValidIdsUnderTheRecordingsFolder) {
  EXPECT_EQ(store_session_dir(*store, id_a), recordings / std::string(id_a));
  EXPECT_EQ(store_session_dir(*store, id_upper), recordings / std::string(id_upper));
  EXPECT_FALSE(store_session_dir(*store, "../0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a"));
  // Joining an absolute path discards the left side, so recordings / "/tmp" would be "/tmp" itself
  // if the id were not checked first.
  EXPECT_FALSE(store_session_dir(*store, "/tmp"));
  EXPECT_FALSE(store_session_dir(*store, ""));
  // A recordings path given with a trailing separator resolves the same way.
  SessionStore slash(recordings.string() + "/", platform::local_folder_links());
  EXPECT_EQ(store_session_dir(slash, id_a), recordings / std::string(id_a));
  EXPECT_FALSE(stdfs::exists(recordings / std::string(id_a)));  // touches no file
}

// Files lie both in subfolders and beside them, so the removal has to descend, and it must stop at
// the session folder without taking its parent.
TEST_F(StoreTest, DeletesAFolderWithEverythingInIt) {
  auto dir = recordings / std::string(id_a);
  stdfs::create_directories(dir / "ours");
  stdfs::create_directories(dir / "theirs");
  spit(dir / "ours" / "00000.flac", "fLaC");
  spit(dir / "theirs" / "00001.flac.part", "fL");
  spit(dir / "session.json", "{}");
  EXPECT_TRUE(store_delete_session(*store, id_a));
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(stdfs::exists(recordings));
}

// Makes `file` impossible to remove (for root too, where the attribute is supported); false
// when this machine cannot.
bool pin_file(const stdfs::path& file, bool on) {
  // Removing a file needs write permission on its folder, not on the file, so the parent loses it.
  // This blocks the sibling files too. Root ignores permission bits and needs the attribute below.
  if (::geteuid() != 0) {
    std::error_code ec;
    stdfs::permissions(file.parent_path(), on ? stdfs::perms::owner_read | stdfs::perms::owner_exec : stdfs::perms::owner_all,
                       ec);
    return !ec;
  }
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // Setting the flags writes the whole set, so the current ones are read first and just the
  // immutable bit is changed.
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(StoreTest, ARemovalCutShortLeavesTheRecordReadable) {
  ASSERT_TRUE(store_save_session(*store, record(id_a, "2026-03-01T10:00:00Z", SessionPhase::Uploading)));
  auto dir = recordings / std::string(id_a);
  stdfs::create_directories(dir / "ours");
  spit(dir / "ours" / "00000.flac", "fLaC");
  spit(dir / "ours" / "00001.flac", "fLaC");
  if (!pin_file(dir / "ours" / "00001.flac", true)) GTEST_SKIP() << "no way to make a file undeletable here";
  // This check is not fatal, so a failure here still reaches the next line. Without the unpinning,
  // neither the second deletion nor the fixture's cleanup could remove the folder.
  EXPECT_FALSE(store_delete_session(*store, id_a));
  pin_file(dir / "ours" / "00001.flac", false);
  // The record went last, so the session is still listed and its deletion can be tried again.
  ASSERT_TRUE(store_load_session(*store, id_a));
  EXPECT_EQ(store_list_sessions(*store).size(), 1u);
  EXPECT_TRUE(store_delete_session(*store, id_a));
  EXPECT_FALSE(stdfs::exists(dir));
}

TEST_F(StoreTest, DeletingAFolderLinkLeavesItsTargetUntouched) {
  auto target = root / "elsewhere";
  stdfs::create_directories(target / "ours");
  spit(target / "ours" / "00000.flac", "precious");
  spit(target / "session.json", "{}");
  auto link = recordings / std::string(id_a);
  stdfs::create_directory_symlink(target, link);

  EXPECT_TRUE(store_delete_session(*store, id_a));
  // symlink_status looks at the link itself. Following the link would also report nothing if the
  // link stayed behind and its target were gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
  EXPECT_EQ(slurp(target / "ours" / "00000.flac"), "precious");
  EXPECT_TRUE(stdfs::exists(target / "session.json"));

  // A link inside a real session folder is removed as a link as well.
  auto dir = recordings / std::string(id_b);
  stdfs::create_directories(dir);
  stdfs::create_directory_symlink(target, dir / "ours");
  EXPECT_TRUE(store_delete_session(*store, id_b));
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_EQ(slurp(target / "ours" / "00000.flac"), "precious");
}

// Drives the platform layer's answers and counts its calls.
class FakeLinks final : public platform::FolderLinks {
 public:
  // The hook runs after the count and before the answer, so a test can hold a deletion at this
  // point. With no preset kind the real layer answers.
  std::optional<platform::EntryKind> entry_kind(const stdfs::path& p) const override {
    ++kind_calls;
    if (on_kind) on_kind();
    return kind ? kind : platform::local_folder_links()->entry_kind(p);
  }
  // A preset result is returned without touching the disk, so a preset true would leave the link
  // in place.
  bool remove_link(const stdfs::path& p) override {
    ++remove_calls;
    return remove_result ? *remove_result : platform::local_folder_links()->remove_link(p);
  }
  std::optional<platform::EntryKind> kind;
  std::optional<bool> remove_result;
  // Runs on the thread that asks for the kind. It has to be set before other threads use the
  // store, as nothing guards it.
  std::function<void()> on_kind;
  // Mutable because entry_kind is const, and atomic because the store may be used from more than
  // one thread.
  mutable std::atomic<int> kind_calls{0};
  std::atomic<int> remove_calls{0};
};

TEST_F(StoreTest, DeletionFailuresReturnFalse) {
  auto links = std::make_shared<FakeLinks>();
  SessionStore faked(recordings, links);
  EXPECT_FALSE(store_delete_session(faked, "not-a-session"));
  // The id is refused before the platform layer is asked about a path.
  EXPECT_EQ(links->kind_calls, 0);
  EXPECT_FALSE(store_delete_session(faked, id_a));  // no such folder
  EXPECT_FALSE(store_delete_session(*store, id_a));

  // A link the platform cannot remove.
  stdfs::create_directory_symlink(root, recordings / std::string(id_b));
  links->remove_result = false;
  EXPECT_FALSE(store_delete_session(faked, id_b));
  // One attempt is made and not repeated, and the earlier failures never got as far as removing a
  // link.
  EXPECT_EQ(links->remove_calls, 1);
  EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(recordings / std::string(id_b))));
}

TEST_F(StoreTest, ListsLoadableUnfinishedSessionsOldestFirst) {
  // Saved in an order unlike the expected one.
  ASSERT_TRUE(store_save_session(*store, record(id_c, "2026-12-15T09:30:00Z")));
  // A failed session still counts as unfinished and is listed.
  ASSERT_TRUE(store_save_session(*store, record(id_b, "2026-12-15T09:30:00Z", SessionPhase::Failed)));
  ASSERT_TRUE(store_save_session(*store, record(id_a, "2026-12-15T10:00:00+01:00", SessionPhase::Uploading)));
  // This one has the earliest start, so it would head the list if finished sessions were not left
  // out.
  ASSERT_TRUE(store_save_session(*store, record("3a2b3c4d-0000-4000-8000-00000000000d", "2026-12-01T00:00:00Z", SessionPhase::Done)));
  ASSERT_TRUE(store_save_session(*store, record(id_upper, "2026-12-16T00:00:00Z")));

  // Left out: a folder without a record, a record of another session, a record in another
  // letter case than its folder, a broken record, a file named like a session, other names.
  stdfs::create_directories(recordings / "4a2b3c4d-0000-4000-8000-00000000000e" / "ours");
  stdfs::create_directories(recordings / "5a2b3c4d-0000-4000-8000-00000000000f");
  // The copied record is valid in itself; it is left out because its id differs from the folder
  // name.
  stdfs::copy_file(recordings / std::string(id_c) / "session.json",
                   recordings / "5a2b3c4d-0000-4000-8000-00000000000f" / "session.json");
  stdfs::create_directories(recordings / "abcdef01-2345-6789-abcd-ef0123456789");
  auto upper_text = slurp(recordings / std::string(id_upper) / "session.json");
  spit(recordings / "abcdef01-2345-6789-abcd-ef0123456789" / "session.json", upper_text);
  stdfs::create_directories(recordings / "6a2b3c4d-0000-4000-8000-000000000010");
  spit(recordings / "6a2b3c4d-0000-4000-8000-000000000010" / "session.json", "{\"id\": ");
  spit(recordings / "7a2b3c4d-0000-4000-8000-000000000011", "a file");
  stdfs::create_directories(recordings / "notes");
  stdfs::create_directories(recordings / (std::string(id_a) + "x"));

  std::vector<std::string> ids;
  for (const auto& r : store_list_sessions(*store)) ids.push_back(r.id);
  // 09:00Z (10:00+01:00) before 09:30Z; equal times in id order.
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(id_a), std::string(id_b), std::string(id_c),
                                           std::string(id_upper)}));
}

TEST_F(StoreTest, ListingAMissingFolderIsEmpty) {
  SessionStore missing(root / "nowhere", platform::local_folder_links());
  // A missing folder gives the same result as the existing but empty one on the next line.
  EXPECT_TRUE(store_list_sessions(missing).empty());
  EXPECT_TRUE(store_list_sessions(*store).empty());
}

TEST_F(StoreTest, DeletionExcludesASaveOfTheSameSession) {
  auto dir = recordings / std::string(id_a);
  stdfs::create_directories(dir / "ours");
  spit(dir / "ours" / "00000.flac", "fLaC");

  auto links = std::make_shared<FakeLinks>();
  // The first latch reports that the deletion has begun, the second keeps it there. A latch cannot
  // be counted below zero, so the hook must run just once.
  std::latch deleting(1), release(1);
  links->on_kind = [&] {
    deleting.count_down();
    release.wait();
  };
  SessionStore shared(recordings, links);
  std::atomic<bool> deleted{false}, saved{false};
  std::thread deleter([&] { deleted = store_delete_session(shared, id_a); });
  // The save may start only when the deletion is already under way, or it could simply run first.
  deleting.wait();
  std::thread saver([&] {
    saved = store_save_session(shared, record(id_a, "2026-12-15T09:30:00Z")).has_value();
  });
  // Gives a save that is not held back time to finish. A slow machine can hide a mistake here but
  // cannot fail a store that excludes the save.
  std::this_thread::sleep_for(50ms);
  // A fatal check would return with both threads still joinable, and destroying them would end the
  // program.
  EXPECT_FALSE(saved) << "a save ran in the middle of the deletion";
  // Must come before the joins, since the deleter waits for it and the saver waits for the
  // deleter.
  release.count_down();
  deleter.join();
  saver.join();
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(saved);
  // The save came after the removal: the folder is back, holding only the record.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

}  // namespace
}  // namespace vornu::store_test
