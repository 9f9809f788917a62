// The settings page: its one view of the program and its settings, and the four changes it
// makes one at a time.
#include <fmt/format.h>

#include "app/bridge/families.hpp"
#include "app/bridge/page_settings.hpp"
#include "app/bridge/shared_records.hpp"
#include "app/shell/login_item.hpp"
#include "config/build.hpp"
#include "core/api/server.hpp"
#include "core/audio/capture_source.hpp"

namespace vornu::bridge {
namespace {

// An empty string means the mode is unknown. A missing audio platform or runtime and a query that
// throws all end that way, so local_settings can still answer with its other values.
rt::Task<std::string> capture_mode(state::AppState& st) {
  if (!st.audio || !st.runtime) co_return std::string();
  try {
    // The job is made outside the co_await: g++ 12 destroys a lambda temporary there twice.
    auto job = [platform = st.audio] { return platform->system_audio_mode(); };
    // The query runs on the blocking pool, and the coroutine resumes with its result. The job
    // carries its own copy of st.audio instead of a reference to st.
    auto mode = co_await st.runtime->run_blocking(std::move(job));
    co_return mode;
  } catch (...) {
    co_return std::string();
  }
}

// The port is shown only when it is not the scheme's default: https on 443 gives the bare host,
// https on 8443 gives host:8443, and http on 443 keeps its :443. An address that does not parse
// gives empty text.
std::string server_text(std::string_view address) {
  auto origin = api::server_origin(address);
  if (!origin) return {};
  std::uint16_t default_port = origin->scheme == "https" ? 443 : 80;
  if (origin->port == default_port) return origin->host;
  return fmt::format("{}:{}", origin->host, origin->port);
}

// The registry's answer wins over the stored preference, which is used only when there is no login
// item, no registry or no answer from the read.
bool launch_at_login(const Call& call, const prefs::Settings& stored) {
  auto login = call.app->try_state<login_item::LoginItem>();
  const auto* registry = call.state->registry_reads ? call.state->registry_reads : call.state->registry;
  if (!login || !login->item || !registry) return stored.launch_at_login;
  auto on = login_item::open_at_login_switched_on(*registry, login->item->app_name);
  return on ? *on : stored.launch_at_login;
}

rt::Task<Reply> local_settings(Call& call, const Args&) {
  auto& st = *call.state;
  auto mode = co_await capture_mode(st);
  // Taken after the co_await, so a setting changed while the capture mode was being read is
  // already in this snapshot.
  auto s = st.settings->snapshot();
  std::optional<std::string> organisation;
  if (st.app_config) {
    auto cache = st.app_config->snapshot();
    // An empty name counts as no organisation, the same as a missing configuration or org record.
    if (cache.config && cache.config->org && !cache.config->org->name.empty()) organisation = cache.config->org->name;
  }
  bool signed_in = st.credentials && st.credentials->holds_session_cookie();
  bool keep_originals = st.settings->snapshot().keep_originals;
  // The page learns only whether a key is held, separately from the session cookie behind
  // signedIn.
  bool key_stored = st.credentials && st.credentials->holds_api_key();
  bool at_login = launch_at_login(call, s);
  json::Object view;
  view.push_back({"version", json::Value(std::string(config::version))});
  view.push_back({"server", json::Value(server_text(st.server_url))});
  view.push_back({"overridden", json::Value(st.overridden)});
  view.push_back({"localBuild", json::Value(st.local_build)});
  view.push_back({"organisation", text_or_null(organisation)});
  view.push_back({"signedIn", json::Value(signed_in)});
  view.push_back({"keepOriginals", json::Value(keep_originals)});
  view.push_back({"apiKeyStored", json::Value(key_stored)});
  view.push_back({"captureMode", json::Value(mode)});
  view.push_back({"notifyBeforeMeetings", json::Value(s.notify_before_meetings)});
  view.push_back({"notifyOnCalls", json::Value(s.notify_on_calls)});
  view.push_back({"autoStartRecording", json::Value(s.auto_start_recording)});
  view.push_back({"autoFinishRecording", json::Value(s.auto_finish_recording)});
  view.push_back({"launchAtLogin", json::Value(at_login)});
  view.push_back({"speakerTags", json::Value(s.speaker_tags)});
  write_call_apps(view, call_app_switches(st.settings->snapshot().call_apps_off));
  view.push_back({"moveBesideMeeting", json::Value(s.move_beside_meeting)});
  view.push_back({"remindBeforeMeetings", json::Value(s.remind_before_meetings)});
  co_return json::Value(std::move(view));
}

rt::Task<Reply> local_set_keep_originals(Call& call, const Args& args) {
  bool keep = args.boolean("keep");
  // Only this one field is assigned inside the update, so no other setting is written back from an
  // older snapshot.
  call.state->settings->update([keep](prefs::Settings& s) { s.keep_originals = keep; });
  co_return null_reply();
}

void wake_detection(const Call& call, bool clear_signed_out) {
  if (auto d = call.app->try_state<state::Detection>()) {
    // The flag is cleared before the notification, so a woken waiter does not still find the old
    // signed-out state.
    if (clear_signed_out) d->signed_out.store(false);
    d->refresh_requested.notify_one();
  }
}

// The key goes to the secret store first and to the live credentials second. A failed write
// returns early, leaving the key in use unchanged and detection not woken.
rt::Task<Reply> local_set_api_key(Call& call, const Args& args) {
  // The key is never logged and never part of a reply.
  auto key = api::parse_api_key(args.text("key"));
  if (!key) co_return std::unexpected(std::string("invalid api key"));
  std::string copy = *key;
  if (!api::parse_api_key(copy)) co_return std::unexpected(std::string("invalid api key"));
  auto entry = api::api_key_entry(call.state->secrets);
  if (!entry) co_return std::unexpected(entry.error());
  if (auto stored = entry->set_secret(copy); !stored) co_return std::unexpected(stored.error());
  // The copy is moved away here, so this has to stay after set_secret, which still reads it.
  if (call.state->credentials) call.state->credentials->replace_api_key(std::move(copy));
  wake_detection(call, true);
  co_return null_reply();
}

// Mirrors local_set_api_key: the stored entry is deleted first, and if that fails the credentials
// in memory keep their key.
rt::Task<Reply> local_remove_api_key(Call& call, const Args&) {
  auto entry = api::api_key_entry(call.state->secrets);
  if (!entry) co_return std::unexpected(entry.error());
  // The store treats a missing entry as removed.
  if (auto removed = entry->delete_secret(); !removed) co_return std::unexpected(removed.error());
  if (call.state->credentials) call.state->credentials->replace_api_key(std::nullopt);
  // Removing a key is no sign-in, so signed_out keeps its value and detection is only asked to
  // refresh.
  wake_detection(call, false);
  co_return null_reply();
}

// The eight plain names are the keys local_settings puts in its view, so both lists have to change
// together. Matching is exact, including case.
std::optional<prefs::SettingSwitch> setting_named(std::string_view name) {
  using K = prefs::SwitchKey;
  if (name == "notifyBeforeMeetings") return K::NotifyBeforeMeetings;
  if (name == "notifyOnCalls") return K::NotifyOnCalls;
  if (name == "autoStartRecording") return K::AutoStartRecording;
  if (name == "autoFinishRecording") return K::AutoFinishRecording;
  if (name == "launchAtLogin") return K::LaunchAtLogin;
  if (name == "speakerTags") return K::SpeakerTags;
  if (name == "moveBesideMeeting") return K::MoveBesideMeeting;
  if (name == "remindBeforeMeetings") return K::RemindBeforeMeetings;
  constexpr std::string_view prefix = "callApp.";
  if (!name.starts_with(prefix)) return std::nullopt;
  // The prefix is eight characters long, so "callApp.facetime" leaves "facetime", which is not in
  // listed_call_apps and ends as nullopt.
  auto app_name = name.substr(prefix.size());
  // Only the six listed applications have a switch; facetime has none.
  for (auto listed : listed_call_apps)
    if (listed == app_name)
      if (auto app = call_app_from_name(app_name)) return *app;
  return std::nullopt;
}

rt::Task<Reply> local_set_detection_setting(Call& call, const Args& args) {
  auto which = setting_named(args.text("name"));
  if (!which) co_return std::unexpected(std::string("unknown setting"));
  // An unknown name has been refused by now, so nothing is applied for it. A failure in
  // apply_setting reaches the page with its own text.
  if (auto applied = apply_setting(call.app, *which, args.boolean("on"), "settings page"); !applied)
    co_return std::unexpected(applied.error());
  co_return null_reply();
}

}  // namespace

std::vector<Command> local_settings_commands() {
  // The argument names declared here are the ones the handlers read from args, so renaming one
  // means changing both places.
  return {
      {"local_settings", Gate::LocalPage, {}, local_settings},
      {"local_set_keep_originals", Gate::LocalPage, {{"keep", ArgKind::Boolean}}, local_set_keep_originals},
      {"local_set_api_key", Gate::LocalPage, {{"key", ArgKind::Text}}, local_set_api_key},
      {"local_remove_api_key", Gate::LocalPage, {}, local_remove_api_key},
      {"local_set_detection_setting",
       Gate::LocalPage,
       {{"name", ArgKind::Text}, {"on", ArgKind::Boolean}},
       local_set_detection_setting},
  };
}

}  // namespace vornu::bridge
