/*
 * Asks the shell for a per-user folder and turns its answer into a path or an error text;
 * data_folders does this for both bases and stops at the first failure.
 */
#include "platform/windows/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

namespace vornu::platform::windows {

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
  const KNOWNFOLDERID& id = folder == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  PWSTR path = nullptr;
  // Made when missing: a new profile may not have its local folder yet.
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr)) {
    // The shell's string is the caller's to free even on failure, and freeing null does nothing.
    CoTaskMemFree(path);
    return std::unexpected(fmt::format("SHGetKnownFolderPath failed (0x{:08X})", static_cast<unsigned long>(hr)));
  }
  // The path copies the string, so it must be built before the free below.
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

std::expected<DataFolders, std::string> data_folders() {
  auto roaming = known_folder(KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  auto local = known_folder(KnownFolder::LocalAppData);
  if (!local) return std::unexpected(local.error());
  return data_folders_in(*roaming, *local);
}

}  // namespace vornu::platform::windows
