#include "core/store/session_store.hpp"

#include <algorithm>

#include "core/base/fs.hpp"
#include "core/base/track.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu {
namespace {

namespace stdfs = std::filesystem;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

StoreError io_error(std::error_code ec) { return StoreError{StoreErrorKind::Io, ec, ec.message()}; }

}  // namespace

SessionStore::SessionStore(stdfs::path recordings, std::shared_ptr<FolderLinks> links)
    : recordings_(std::move(recordings)), links_(std::move(links)) {
  // A trailing separator would make every joined path's parent differ from this one.
  while (!recordings_.has_filename() && recordings_.has_relative_path())
    recordings_ = recordings_.parent_path();
}

bool is_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

std::optional<stdfs::path> store_session_dir(const SessionStore& store, std::string_view id) {
  if (!is_session_id(id)) return std::nullopt;
  stdfs::path joined = store.recordings_dir() / system::path_from_utf8(id);
  // The id form already rules out separators and dots; this keeps the path inside the
  // recordings folder whatever that form ever admits.
  if (joined.parent_path() != store.recordings_dir()) return std::nullopt;
  if (system::path_to_utf8(joined.filename()) != id) return std::nullopt;
  return joined;
}

std::vector<SessionRecord> store_list_sessions(SessionStore& store) {
  std::vector<SessionRecord> out;
  std::error_code ec;
  stdfs::directory_iterator it(store.recordings_dir(), ec);
  if (ec) return out;
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = system::path_to_utf8(it->path().filename());
    if (is_session_id(name)) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    auto record = store_load_session(store, name);
    if (record && record->phase != SessionPhase::Done) out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionRecord& a, const SessionRecord& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  });
  return out;
}

bool store_delete_session(SessionStore& store, std::string_view id) {
  auto dir = store_session_dir(store, id);
  if (!dir) return false;
  // Held so that a save running at the same time cannot recreate the folder halfway through
  // the removal, leaving a record whose chunks are gone.
  std::lock_guard lock(store.save_lock_);
  auto kind = store.links_->entry_kind(*dir);
  if (!kind) return false;
  if (*kind == EntryKind::Link) return store.links_->remove_link(*dir);
  if (*kind != EntryKind::Folder) return false;
  // The record goes last: a removal cut short (the process killed, a file in use) leaves a
  // folder whose record still reads, so it is listed or deleted again later instead of
  // lying there for ever as chunk files without a record.
  std::error_code ec;
  std::vector<stdfs::path> rest;
  stdfs::directory_iterator it(*dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != "session.json") rest.push_back(it->path());
  if (ec) return false;
  for (const auto& p : rest) {
    stdfs::remove_all(p, ec);
    if (ec) return false;
  }
  stdfs::remove_all(*dir, ec);
  return !ec;
}

std::expected<void, StoreError> store_save_session(SessionStore& store, const SessionRecord& record) {
  auto dir = store_session_dir(store, record.id);
  if (!dir) return std::unexpected(StoreError{StoreErrorKind::InvalidInput,
                                              std::make_error_code(std::errc::invalid_argument),
                                              "invalid session id"});
  std::lock_guard lock(store.save_lock_);
  std::error_code ec;
  stdfs::create_directories(*dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::string text = session_record_json(record);
  const auto file = *dir / "session.json";
  if (auto r = fs::replace_file(file, fs::json_tmp_path(file), text); !r)
    return std::unexpected(io_error(r.error()));
  return {};
}

std::optional<SessionRecord> store_load_session(SessionStore& store, std::string_view id) {
  auto dir = store_session_dir(store, id);
  if (!dir) return std::nullopt;
  std::lock_guard lock(store.save_lock_);
  auto text = fs::read_file(*dir / "session.json");
  if (!text) return std::nullopt;
  auto record = parse_session_record(*text);
  if (!record || record->id != id) return std::nullopt;
  auto keep_track_words = [](auto& map) {
    std::erase_if(map, [](const auto& entry) { return !parse_track_word(entry.first); });
  };
  keep_track_words(record->chunks);
  if (record->expected) keep_track_words(*record->expected);
  return record;
}

}  // namespace vornu
