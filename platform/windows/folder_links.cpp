#include "platform/folder_links.hpp"

#include <windows.h>

namespace vornu::platform {
namespace {

// Symbolic links and junctions are both reparse points; the attributes are the entry's own.
class WindowsFolderLinks final : public FolderLinks {
 public:
  std::optional<EntryKind> entry_kind(const std::filesystem::path& path) const override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    return EntryKind::Other;
  }

  // A folder link is removed as a folder, which removes the link, never its target's content.
  bool remove_link(const std::filesystem::path& path) override {
    return DeleteFileW(path.c_str()) != 0 || RemoveDirectoryW(path.c_str()) != 0;
  }
};

}  // namespace

std::shared_ptr<FolderLinks> local_folder_links() { return std::make_shared<WindowsFolderLinks>(); }

}  // namespace vornu::platform
