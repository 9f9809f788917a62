#pragma once
// The per-user data folders of Windows, from the known folders (SHGetKnownFolderPath): the
// roaming one (FOLDERID_RoamingAppData) and the local one (FOLDERID_LocalAppData).
#include <expected>
#include <filesystem>
#include <string>

#include "platform/data_folders.hpp"

namespace vornu::platform::windows {

enum class KnownFolder { RoamingAppData, LocalAppData };

// The folder's path as Windows gives it (wide, never through a code page).
std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder);

// The identifier's folder under each base.
std::expected<DataFolders, std::string> data_folders();

}  // namespace vornu::platform::windows
