#pragma once
// The store's folder links on this machine's file system. A Windows backend replaces the local one.
#include <memory>

#include "core/store/folder_links.hpp"

namespace vornu::platform {

using vornu::EntryKind;
using vornu::FolderLinks;

// The machine's own file system; a symbolic link stands for both Windows link kinds.
std::shared_ptr<FolderLinks> local_folder_links();

}  // namespace vornu::platform
