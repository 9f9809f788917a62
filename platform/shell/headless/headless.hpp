#pragma once
// The shell without a screen: windows and webviews are state objects, pages are driven by the
// test-control surface, dialogs answer with a default unless told otherwise, the opener and
// notifications record what they were given. Single instance by a lock and a Unix socket in
// the per-user runtime folder. SIGINT and SIGTERM act as the quit command.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/transport.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::shell::headless {

class Control;

struct Options {
  std::vector<std::string> args;            // program path first
  std::filesystem::path cwd;                // empty: the current folder
  // Where the lock and the socket go; empty: XDG_RUNTIME_DIR, else a private folder in /tmp.
  std::filesystem::path runtime_dir;
  // The per-user data bases; empty: from the environment (platform/data_folders).
  std::filesystem::path local_data_base;
  std::filesystem::path roaming_data_base;
  std::filesystem::path resource_dir;       // empty: the executable's folder
  bool dialog_default = true;               // the confirming button, unless scripted
  bool handle_signals = true;               // SIGINT/SIGTERM as the quit command
  // The updater's transports: the feed and, with its own larger bound, the download. Left
  // empty with a runtime given, the program's HTTP client is made on that runtime.
  std::shared_ptr<api::HttpTransport> feed_transport;
  std::shared_ptr<api::HttpTransport> download_transport;
  rt::Runtime* runtime = nullptr;
  // When set, the pages and the page channel are served on loopback once set-up is done, and
  // this file (mode 0600) tells a browser driver where: {"assets": port, "channel": port,
  // "control": token}.
  std::filesystem::path page_channel_file;
};

// The builder's facilities set up, the single-instance check done. A second start hands its
// arguments and folder to the first and fails with `handed_over`.
std::expected<std::unique_ptr<Application>, BuildError> build(Builder builder, AppContext context,
                                                              Options options);

// What tests drive; null for an application of another backend.
std::shared_ptr<Control> control_of(Application& app);
std::shared_ptr<Control> control_of(const App& app);

// The per-user runtime folder: XDG_RUNTIME_DIR when it is a folder of ours, else
// "/tmp/vornu-<uid>" made with 0700 and checked to be ours and private.
std::expected<std::filesystem::path, std::string> runtime_folder();

}  // namespace vornu::shell::headless
