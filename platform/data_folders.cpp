/*
 * Works out where the program keeps its per-user data, from environment variables alone.
 * data_folders finds one base path for each folder through base, then hands both to
 * data_folders_in, which only appends the identifier and reads no environment.
 */
#include "platform/data_folders.hpp"

#include <optional>

#include "config/build.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::platform {
namespace {

std::optional<std::filesystem::path> base(const Environment& env, const char* windows_var,
                                          const char* xdg_var, const char* home_relative) {
  // The Windows name wins over the XDG one when both are set.
  for (const char* name : {windows_var, xdg_var}) {
    auto v = env.raw(name);
    if (v && !v->empty()) return system::path_from_utf8(*v);
  }
  auto home = env.raw("HOME");
  // With HOME=/home/u and ".config" this gives /home/u/.config.
  if (home && !home->empty()) return system::path_from_utf8(*home) / home_relative;
  return std::nullopt;
}

}  // namespace

std::expected<DataFolders, std::string> data_folders(const Environment& env) {
  auto roaming = base(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
  auto local = base(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
  if (!roaming || !local) return std::unexpected(std::string("no per-user data folder"));
  return data_folders_in(*roaming, *local);
}

DataFolders data_folders_in(const std::filesystem::path& roaming_base, const std::filesystem::path& local_base) {
  const std::filesystem::path id(std::string(config::identifier));
  return DataFolders{roaming_base / id, local_base / id};
}

}  // namespace vornu::platform
