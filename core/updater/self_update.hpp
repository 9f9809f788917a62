#pragma once
// Self-update: the check and download of a signed package through the shell's updater
// facility, the one held package, and its install while the recorder is idle, after writing
// "relaunch.json" for the next start.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string_view>
#include <chrono>
#include <string>

#include "core/api/credential.hpp"
#include "core/base/clock.hpp"
#include "core/url/url.hpp"

namespace vornu::self_update {

// The facility's record of an offered update.
struct Update {
  std::string version;
  std::string download_url;
  std::string signature;
};

// The operations of the shell's updater facility, as this program uses them; every failure
// is the facility's display text.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when the feed offers nothing newer than the running version.
  virtual boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check() = 0;
  // The package bytes, their signature checked.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> download(const Update& update) = 0;
  // Checks the signature again, starts the installer and ends the process; returns only
  // with an error, or with success when the process could not be ended.
  virtual std::expected<void, std::string> install(const Update& update, const std::string& bytes) = 0;
};

class UpdaterBuilder {
 public:
  virtual ~UpdaterBuilder() = default;
  // A credential header: sent only to https addresses of `origin`, never elsewhere.
  virtual std::expected<void, std::string> credential_header(std::string name, std::string value,
                                                             url::Origin origin) = 0;
  virtual std::expected<std::unique_ptr<Updater>, std::string> build() = 0;
};

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  virtual std::expected<std::unique_ptr<UpdaterBuilder>, std::string> builder() = 0;
};

struct UpdatePackage {
  Update update;
  std::string bytes;
};

// The one held package.
class Downloaded {
 public:
  std::optional<UpdatePackage> take();
  void put(UpdatePackage p);  // drops what was held
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<UpdatePackage> package_;
};

struct RelaunchMarker {
  bool hidden = true;
  std::int64_t at = 0;
  std::string version;
  bool operator==(const RelaunchMarker&) const = default;
};

// {"hidden":…,"at":…,"version":"…"}: compact, in this order, no line end.
std::string relaunch_marker_json(const RelaunchMarker& m);

struct SelfUpdate {
  std::shared_ptr<UpdaterFacility> facility;
  std::shared_ptr<api::CredentialSource> credentials;
  // The server the credential belongs to (the one the program signs in to); the feed and the
  // download get it only over https to that origin, so an override keeps it from the built-in feed.
  std::string credential_origin_url;
  std::shared_ptr<Downloaded> downloaded;
  std::shared_ptr<const Clock> clock;
  // The recorder's four activity flags; any non-zero byte means busy.
  std::function<std::uint32_t()> recorder_busy;
  std::function<bool()> english;
  std::function<std::string(bool english)> installing_text;
  std::function<void(const std::string& title, const std::string& body)> notify;  // failures ignored
  // None when there is no main window or its visibility cannot be read.
  std::function<std::optional<bool>()> main_window_visible;
  // None when the per-user data folder cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // The facility reported success and returned: restart through the shell.
  std::function<void()> restart;
};

// Success covers "no update" and "update held"; the error is the facility's text.
boost::asio::awaitable<std::expected<void, std::string>> check_and_download_update(SelfUpdate deps);
// What an install attempt came to; only `Restarting` leaves the program on its way out.
struct InstallOutcome {
  enum class Kind : std::uint8_t { Restarting, Busy, NothingHeld, Failed };
  Kind kind = Kind::NothingHeld;
  std::string text;  // Failed: the facility's text
};
inline constexpr std::string_view install_busy_text = "the update is installed once the recording and its upload are done";
inline constexpr std::string_view install_nothing_text = "no update is available";
InstallOutcome install_update(const SelfUpdate& deps);
// Check, install attempt, six hours' sleep; forever.
boost::asio::awaitable<void> update_task(std::shared_ptr<const SelfUpdate> deps,
                                         std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep);

}  // namespace vornu::self_update

