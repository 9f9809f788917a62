// The local pages' status, the way back to the service and the licence notices.
#include <filesystem>

#include "app/bridge/families.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/services.hpp"
#include "app/shell/updater.hpp"
#include "core/base/log.hpp"
#include "core/store/session_store.hpp"

namespace vornu::bridge {
namespace {

// Looked up directly inside the app's resource folder.
constexpr std::string_view notices_file = "THIRD-PARTY-NOTICES.txt";

// Gathers what the local page shows. A part of the app that isn't there reads as false or zero
// instead of failing the whole reply.
rt::Task<Reply> local_status(Call& call, const Args&) {
  auto& st = *call.state;
  // Separate readings, one lock at a time.
  bool signed_in = st.credentials && st.credentials->holds_session_cookie();
  // Counts the records the store lists, whatever their phase.
  std::uint64_t unsent = st.sessions ? store_list_sessions(*st.sessions).size() : 0;
  bool below = st.app_config && api::is_below_minimum_version(st.app_config->snapshot());
  bool updates = updater::updates_configured(call.app->context().plugins);
  auto sv = call.app->try_state<app::Services>();
  // True only while the pairing holds a value; copy() hands over a reading of it, so nothing stays
  // held while the reply is built.
  bool waiting = sv && sv->pairing && sv->pairing->copy().has_value();
  co_return object({{"signedIn", json::Value(signed_in)},
                    {"unsent", json::Value(json::Number::from_u64(unsent))},
                    {"belowMinimum", json::Value(below)},
                    {"updateConfigured", json::Value(updates)},
                    {"waitingForSignIn", json::Value(waiting)}});
}

// The reply waits until the routing has finished.
rt::Task<Reply> local_open_server(Call& call, const Args&) {
  co_await window::route(call.app);
  co_return null_reply();
}

rt::Task<Reply> local_open_licences(Call& call, const Args&) {
  auto dir = call.app->paths().resource_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto path = *dir / notices_file;
  std::error_code ec;
  // The check comes before the opener so that a missing file gives a log line and a plain "not
  // found". With the error code passed in, a failed lookup reads as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) {
    log::warn(log_target, "licences: the notices file is missing");
    co_return std::unexpected(std::string("not found"));
  }
  if (auto opened = call.app->opener().open_path(path); !opened) co_return std::unexpected(opened.error());
  co_return null_reply();
}

}  // namespace

std::vector<Command> local_page_commands() {
  return {
      {"local_status", Gate::LocalPage, {}, local_status},
      {"local_open_server", Gate::LocalPage, {}, local_open_server},
      {"local_open_licences", Gate::LocalPage, {}, local_open_licences},
  };
}

}  // namespace vornu::bridge
