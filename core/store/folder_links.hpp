#pragma once
// What removing a session folder needs of the file system beyond std::filesystem: telling a
// folder link (on Windows a symbolic link or a junction) from a real folder without following
// it, and removing the link itself. The platform provides the implementation.
#include <filesystem>
#include <optional>

namespace vornu {

enum class EntryKind : unsigned char { Link, Folder, Other };

class FolderLinks {
 public:
  virtual ~FolderLinks() = default;
  // The entry's own kind, never its target's; nothing when its attributes cannot be read.
  virtual std::optional<EntryKind> entry_kind(const std::filesystem::path& path) const = 0;
  // Removes the link, never what it points to: as a file first, else as an empty folder.
  virtual bool remove_link(const std::filesystem::path& path) = 0;
};

}  // namespace vornu
