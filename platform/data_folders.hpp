#pragma once
// The two per-user data folders: roaming ("settings.json") and local ("logs", "recordings",
// "relaunch.json"), each the identifier's folder under its base.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/environment.hpp"

namespace vornu::platform {

struct DataFolders {
  std::filesystem::path roaming;
  std::filesystem::path local;
};

// Bases: APPDATA and LOCALAPPDATA when set, else XDG_CONFIG_HOME and XDG_DATA_HOME, else
// HOME's ".config" and ".local/share". Empty values count as unset. Fails only when a base
// cannot be found at all. Creates nothing.
std::expected<DataFolders, std::string> data_folders(const Environment& env);

// The identifier's folder under each base.
DataFolders data_folders_in(const std::filesystem::path& roaming_base, const std::filesystem::path& local_base);

}  // namespace vornu::platform
