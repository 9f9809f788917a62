#pragma once
// The self-update facility over the program's HTTP transport: the feed, the download with its
// own size bound, the minisign check, and an installer that is written out, then recorded or
// started by the backend.
#include <functional>
#include <memory>

#include "core/api/transport.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::shell {

// Packages larger than this are refused whatever the transport allows.
inline constexpr std::size_t kMaxUpdatePackage = 512u * 1024 * 1024;

struct UpdaterParts {
  json::Value settings;  // the context's "updater" value (may be null)
  std::string running_version;
  std::shared_ptr<api::HttpTransport> feed;
  std::shared_ptr<api::HttpTransport> download;
  std::filesystem::path installer_dir;
  // Records a finished install (the headless "installer run").
  std::function<void(const Update&, const std::filesystem::path&, const std::string& mode)> on_install;
  // Starts the written installer in the mode and ends the process; returns only with an error.
  std::function<Result<>(const std::filesystem::path&, const std::string& mode)> start_installer;
};

// The parts both backends fill alike: the context's "updater" settings and version, the caller's
// transports or else the program's own HTTP client over `runtime` (the download with its larger
// bound), and the installer folder under the local data folder.
UpdaterParts updater_parts(const AppContext& context, std::shared_ptr<api::HttpTransport> feed,
                           std::shared_ptr<api::HttpTransport> download, rt::Runtime* runtime, const Paths& paths);

std::unique_ptr<UpdaterFacility> make_updater_facility(UpdaterParts parts);

// "1.2.3" style versions, pre-release after "-"; none when the text is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace vornu::shell
