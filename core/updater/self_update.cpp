/*
 * Runs the update cycle: update_task checks the feed, tries an install, sleeps and starts again. A
 * checked download goes into the shared Downloaded slot, and install_update takes it out, so a
 * package found while the recorder is busy waits there for a later round. Before the installer
 * starts, the main window's state is written to relaunch.json, because a successful install
 * normally ends the process; the marker is removed again if the install fails. The slot has its
 * own mutex, so its methods may be called from different threads.
 */
#include "core/updater/self_update.hpp"

#include <fstream>
#include <system_error>

#include "core/base/log.hpp"
#include "core/json/json.hpp"

namespace vornu::self_update {
namespace {

constexpr std::string_view target = "vornu::updater";

// With no callback set, the recorder counts as idle.
bool busy(const SelfUpdate& d) { return d.recorder_busy && d.recorder_busy() != 0; }

// The marker write; the folder it resolved, for the clean-up after a failed install.
std::optional<std::filesystem::path> write_relaunch_marker(const SelfUpdate& d, const std::string& version) {
  // Stays true unless the window is known to be visible, so a missing callback or an unreadable
  // state gives a hidden relaunch.
  bool hidden = true;
  if (d.main_window_visible)
    if (auto visible = d.main_window_visible()) hidden = !*visible;
  // Without a data folder no marker is written, but the install still goes ahead.
  auto dir = d.data_dir ? d.data_dir() : std::nullopt;
  if (!dir) return std::nullopt;
  RelaunchMarker m;
  m.hidden = hidden;
  // Whole seconds since the Unix epoch, rounded down.
  m.at = std::chrono::floor<std::chrono::seconds>(d.clock->utc_now()).time_since_epoch().count();
  m.version = version;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    log::warn(target, "cannot remember the window state for the relaunch: {}", ec.message());
    // Failing to write the marker does not stop the install. The folder is still returned so that
    // the clean-up can try to remove any marker there.
    return dir;
  }
  std::ofstream out(*dir / "relaunch.json", std::ios::binary | std::ios::trunc);
  std::string text = relaunch_marker_json(m);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so the check below also catches errors that appear only
  // then.
  out.close();
  if (!out) log::warn(target, "cannot remember the window state for the relaunch: {}", "cannot write relaunch.json");
  return dir;
}

}  // namespace

std::optional<UpdatePackage> Downloaded::take() {
  std::lock_guard lock(mutex_);
  auto p = std::move(package_);
  // A moved-from optional still counts as holding a value; without the reset, holds() would stay
  // true and the next take() would return a hollow package.
  package_.reset();
  return p;
}

void Downloaded::put(UpdatePackage p) {
  std::lock_guard lock(mutex_);
  package_ = std::move(p);
}

bool Downloaded::holds() const {
  std::lock_guard lock(mutex_);
  return package_.has_value();
}

std::string relaunch_marker_json(const RelaunchMarker& m) {
  json::Object o;
  o.push_back({"hidden", json::Value(m.hidden)});
  o.push_back({"at", json::Value(m.at)});
  o.push_back({"version", json::Value(m.version)});
  return json::write(json::Value(std::move(o)), json::Layout::Compact);
}

// Takes its dependencies by value, so the coroutine keeps its own copy across every suspension.
// Each step that fails ends it with a text, and the slot is touched only once the download has
// succeeded.
boost::asio::awaitable<std::expected<void, std::string>> check_and_download_update(SelfUpdate deps) {
  api::Credential credential = co_await deps.credentials->credential(true);
  if (!credential) co_return std::unexpected(std::string("not signed in; the update feed needs a session"));
  auto builder = deps.facility->builder();
  if (!builder) co_return std::unexpected(builder.error());
  // The credential goes only to https addresses of the service it belongs to; a download
  // address elsewhere gets no credential, and the facility refuses plain http.
  auto service = url::Url::parse(deps.credential_origin_url);
  if (!service) co_return std::unexpected(std::string("the update feed address is not valid"));
  // A session cookie is sent as it is in a Cookie header; other kinds become a bearer token, so
  // text "abc" gives "Bearer abc".
  auto [name, value] = credential.kind == api::Credential::Kind::SessionCookie
                           ? std::pair<std::string, std::string>("Cookie", credential.text)
                           : std::pair<std::string, std::string>("Authorization", "Bearer " + credential.text);
  if (auto added = (*builder)->credential_header(std::move(name), std::move(value), service->origin()); !added)
    co_return std::unexpected(added.error());
  auto updater = (*builder)->build();
  if (!updater) co_return std::unexpected(updater.error());
  auto offered = co_await (*updater)->check();
  if (!offered) co_return std::unexpected(offered.error());
  // No offer is a success, and a package held from an earlier round stays in place.
  if (!*offered) co_return std::expected<void, std::string>{};
  Update update = **offered;
  // A package from a plain-http address could be swapped on the way; refuse it outright.
  auto address = url::Url::parse(update.download_url);
  if (!address || address->scheme() != "https")
    co_return std::unexpected(std::string("the update download address is not https"));
  log::info(target, "update {} is available; downloading", update.version);
  auto bytes = co_await (*updater)->download(update);
  if (!bytes) co_return std::unexpected(bytes.error());
  log::info(target, "update {} downloaded ({} bytes)", update.version, bytes->size());
  // The size is logged above because the bytes are moved away here.
  deps.downloaded->put(UpdatePackage{std::move(update), std::move(*bytes)});
  co_return std::expected<void, std::string>{};
}

// Takes the held package, writes the marker and starts the installer. A busy recorder leaves the
// package held, while a failed install drops it, so another attempt needs a new download.
InstallOutcome install_update(const SelfUpdate& deps) {
  using K = InstallOutcome::Kind;
  // Checked before take(), so the package stays in its slot.
  if (busy(deps)) return {K::Busy, std::string(install_busy_text)};
  auto package = deps.downloaded->take();
  if (!package) return {K::NothingHeld, std::string(install_nothing_text)};
  log::info(target, "installing update {}", package->update.version);
  bool english = deps.english ? deps.english() : true;
  if (deps.notify && deps.installing_text) deps.notify("Vornu", deps.installing_text(english));
  // A recording may have started since the first check, for instance while the notice was shown;
  // the package then goes back for a later attempt.
  if (busy(deps)) {
    deps.downloaded->put(std::move(*package));
    return {K::Busy, std::string(install_busy_text)};
  }
  // Has to come before the install, which may not return.
  auto dir = write_relaunch_marker(deps, package->update.version);
  // Installing needs a builder of its own; the credential is not needed for it.
  std::expected<void, std::string> installed;
  auto builder = deps.facility->builder();
  if (!builder) {
    installed = std::unexpected(builder.error());
  } else if (auto updater = (*builder)->build(); !updater) {
    installed = std::unexpected(updater.error());
  } else {
    installed = (*updater)->install(package->update, package->bytes);
  }
  if (installed) {
    // Still running after a successful install, so the restart has to be asked for here.
    if (deps.restart) deps.restart();
    return {K::Restarting, {}};
  }
  log::error(target, "update failed: {}", installed.error());
  // No relaunch follows, so a later ordinary start must not find this marker.
  if (dir) {
    std::error_code ec;
    std::filesystem::remove(*dir / "relaunch.json", ec);
  }
  return {K::Failed, installed.error()};
}

// The shared pointer is held in the coroutine's frame, which keeps the dependencies alive for as
// long as the loop runs.
boost::asio::awaitable<void> update_task(std::shared_ptr<const SelfUpdate> deps,
                                         std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep) {
  for (;;) {
    auto checked = co_await check_and_download_update(*deps);
    // A failed check is only logged; the install attempt below still runs, for a package held
    // since an earlier round.
    if (!checked) log::info(target, "update check: {}", checked.error());
    (void)install_update(*deps);
    // The wait begins after the round's work, so rounds start more than six hours apart when a
    // download is slow.
    co_await sleep(std::chrono::seconds(21'600));
  }
}

}  // namespace vornu::self_update
