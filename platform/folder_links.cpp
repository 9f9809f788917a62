#include "platform/folder_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vornu::platform {
namespace {

class LocalFolderLinks final : public FolderLinks {
 public:
  std::optional<EntryKind> entry_kind(const std::filesystem::path& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
  }

  bool remove_link(const std::filesystem::path& path) override {
    // unlink() never follows the link; rmdir() is the fallback Windows needs for junctions.
    return ::unlink(path.c_str()) == 0 || ::rmdir(path.c_str()) == 0;
  }
};

}  // namespace

std::shared_ptr<FolderLinks> local_folder_links() { return std::make_shared<LocalFolderLinks>(); }

}  // namespace vornu::platform
