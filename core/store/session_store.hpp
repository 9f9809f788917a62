#pragma once
// The folder tree of recording sessions under the "recordings" folder, and the save and load
// of each session's "session.json".
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/store/folder_links.hpp"
#include "core/store/session_record.hpp"

namespace vornu {

enum class StoreErrorKind : std::uint8_t { InvalidInput, Io };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::error_code code;  // the system's code for an I/O failure
  std::string text;      // display text
};

class SessionStore {
 public:
  // `recordings` must exist already; start-up creates it.
  SessionStore(std::filesystem::path recordings, std::shared_ptr<FolderLinks> links);

  const std::filesystem::path& recordings_dir() const { return recordings_; }

 private:
  friend std::expected<void, StoreError> store_save_session(SessionStore&, const SessionRecord&);
  friend std::optional<SessionRecord> store_load_session(SessionStore&, std::string_view);
  friend bool store_delete_session(SessionStore&, std::string_view);

  std::filesystem::path recordings_;
  std::shared_ptr<FolderLinks> links_;
  // Serialises the file work of saves, loads and deletions; guards no data.
  std::mutex save_lock_;
};

// 36 characters: hexadecimal digits of either case in groups of 8-4-4-4-12.
bool is_session_id(std::string_view id);

// The session's folder; nothing for an invalid id. Touches no file.
std::optional<std::filesystem::path> store_session_dir(const SessionStore& store, std::string_view id);

// Every stored session whose record loads and is not "done", oldest first.
std::vector<SessionRecord> store_list_sessions(SessionStore& store);

// Removes the session's folder (a folder link itself, never its target). True when removed.
bool store_delete_session(SessionStore& store, std::string_view id);

std::expected<void, StoreError> store_save_session(SessionStore& store, const SessionRecord& record);
std::optional<SessionRecord> store_load_session(SessionStore& store, std::string_view id);

}  // namespace vornu
