// The recording presence's button and the muted hint's three actions, each only from its own
// window.
#include "app/bridge/families.hpp"
#include "app/pages/local_windows.hpp"
#include "app/windows/main_window.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"

namespace vornu::bridge {
namespace {

constexpr std::string_view hint_target = "vornu::muted_hint";

// A call without a window matches no label and is refused.
bool from_window(const Call& call, std::string_view label) { return call.window && call.window->label() == label; }

// Gives an id only while the recorder reports both a running recording and a current session; a
// session that is merely listed doesn't count.
std::optional<std::string> running_meeting_id(const state::AppState& st) {
  if (!st.recorder) return std::nullopt;
  auto status = recorder_status(*st.recorder);
  if (!status.recording || !status.current) return std::nullopt;
  return status.current->meeting_id;
}

// The main window forward, at the note being recorded when there is one.
void open_the_note(const Call& call, const std::optional<std::string>& meeting) {
  // The window comes forward before the checks, so a missing meeting or an address that can't be
  // built still leaves the user in front of it.
  window::show_main_window(call.app);
  if (!meeting) return;
  auto address = api::meeting_page_url(call.state->server_url, *meeting);
  if (!address) return;
  if (auto u = url::Url::parse(*address)) window::ensure_server_page(call.app, *u);
}

// The close action is a hook that may not be set; then nothing happens.
void close_hint(const Call& call) {
  if (auto& close = local_window_actions().close_muted_hint) close(call.app);
}

// The meeting is looked up before the presence window closes, so the lookup doesn't depend on what
// closing it sets off.
rt::Task<Reply> local_presence_open(Call& call, const Args&) {
  if (!from_window(call, "presence")) {
    log::warn(log_target, "local_presence_open refused: the calling window is not the recording presence");
    co_return std::unexpected(std::string(not_allowed));
  }
  auto meeting = running_meeting_id(*call.state);
  log::info("vornu::presence", "recording presence: open the note (known={})", meeting.has_value());
  if (auto& close = local_window_actions().close_presence_window) close(call.app);
  open_the_note(call, meeting);
  co_return null_reply();
}

// Same order as for the presence window: look up the meeting, close the hint, then bring the main
// window forward.
rt::Task<Reply> local_muted_open(Call& call, const Args&) {
  if (!from_window(call, "muted-hint")) co_return std::unexpected(std::string("forbidden"));
  auto meeting = running_meeting_id(*call.state);
  log::info(hint_target, "mic: open the note from the muted hint (known={})", meeting.has_value());
  close_hint(call);
  open_the_note(call, meeting);
  co_return null_reply();
}

// Only closes the hint; the mute state stays as it is.
rt::Task<Reply> local_muted_close(Call& call, const Args&) {
  if (!from_window(call, "muted-hint")) co_return std::unexpected(std::string("forbidden"));
  close_hint(call);
  co_return null_reply();
}

rt::Task<Reply> local_muted_unmute(Call& call, const Args&) {
  if (!from_window(call, "muted-hint")) {
    log::warn(log_target, "local_muted_unmute refused: the calling window is not the muted hint");
    co_return std::unexpected(std::string("forbidden"));
  }
  // The kind is read while the hint is still open, because it decides which side is unmuted.
  auto kind = muted_hint_kind();
  auto recorder = call.state->recorder;
  // SoundWhileMuted unmutes the computer's audio. MicSilent changes no mute setting, since that
  // hint isn't about a mute, and every other kind unmutes the microphone. The results are ignored:
  // the hint closes in each case.
  if (kind == MutedHintKind::SoundWhileMuted) {
    log::info(hint_target, "computer audio: unmute from the notification");
    if (recorder) (void)set_theirs_muted(*recorder, false);
  } else if (kind != MutedHintKind::MicSilent) {
    log::info(hint_target, "mic: unmute from the notification");
    if (recorder) (void)set_muted(*recorder, false);
  }
  close_hint(call);
  co_return null_reply();
}

}  // namespace

// The gate admits local pages in general; the handlers narrow that to their own window by its
// label.
std::vector<Command> local_presence_commands() {
  return {
      {"local_presence_open", Gate::LocalPage, {}, local_presence_open},
      {"local_muted_open", Gate::LocalPage, {}, local_muted_open},
      {"local_muted_close", Gate::LocalPage, {}, local_muted_close},
      {"local_muted_unmute", Gate::LocalPage, {}, local_muted_unmute},
  };
}

}  // namespace vornu::bridge
