/*
 * Raises and withdraws a small hint window while sound is being lost from a recording. Each step
 * reads the recorder's mute flags and silence state; it then keeps or closes an open hint
 * according to its kind, or checks the possible reasons in a fixed order and opens the first that
 * is due. The kind is kept in the bridge, set when a window opens and cleared when it closes, so
 * the next step knows why the window is there. The page gets its texts through the fragment of its
 * address.
 */
#include "app/detection/muted_hint.hpp"

#include "app/detection/floating_window.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/state.hpp"
#include "app/strings/strings.hpp"
#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"
#include "core/url/url.hpp"

namespace vornu::muted_hint {
namespace {

constexpr std::string_view target = "vornu::muted_hint";

struct HintTexts {
  std::string_view title, body, action;
};

// The fields are views, so the result must not outlive the strings of the table it was built from.
// The silence hint has an empty action because it offers no button.
HintTexts texts_of(MutedHintKind kind, const strings::Table& t) {
  switch (kind) {
    case MutedHintKind::TalkingWhileMuted:
      return {t.muted_talking_title, t.muted_talking_body, t.muted_talking_action};
    case MutedHintKind::SoundWhileMuted:
      return {t.muted_sound_title, t.muted_sound_body, t.muted_sound_action};
    default:
      return {t.mic_silent_title, t.mic_silent_body, {}};
  }
}

// The lock ends with this call, so the hint window is created without holding the levels' mutex.
bool talking_due(Locked<LevelWindows>& levels, bool allowed, MonoTime now) {
  std::lock_guard lock(levels.mutex);
  return talking_while_muted(levels.value, allowed, now);
}

}  // namespace

double hint_height(MutedHintKind kind) {
  return kind == MutedHintKind::MicSilent ? hint_height_silent : hint_height_with_action;
}

// Encoding keeps an "&" or "=" inside a text from splitting the pairs: a title "A & B" travels as
// t=A+%26+B.
std::string hint_page_address(MutedHintKind kind, bool english) {
  const auto& table = strings::table(english);
  const auto t = texts_of(kind, table);
  std::string query = "t=" + url::form_encode(t.title) + "&b=" + url::form_encode(t.body) +
                      "&c=" + url::form_encode(table.muted_hint_close);
  if (kind != MutedHintKind::MicSilent) query += "&u=" + url::form_encode(t.action);
  return "muted.html#" + query;
}

bool open_muted_hint(const shell::App& app, MutedHintKind kind) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) return false;
  const double height = hint_height(kind);
  auto o = floating::floating_window_options(app, std::string(hint_label), hint_page_address(kind, st->english()),
                                             shell::Size{hint_width, height});
  auto w = app->create_window(std::move(o));
  if (!w) {
    log::warn(target, "muted hint: cannot open the window: {}", w.error());
    return false;
  }
  // The window is placed before it is shown, so it does not appear elsewhere and jump. Without a
  // monitor it stays where its options put it.
  if (auto m = window::pick_monitor(app))
    (void)(*w)->set_outer_position(floating::bottom_right_position(*m, hint_width, height));
  bridge::set_muted_hint_kind(kind);
  (void)(*w)->show();
  return true;
}

void close_muted_hint(const shell::App& app) {
  // The kind is cleared even when the application or the window is already gone.
  bridge::set_muted_hint_kind(MutedHintKind::None);
  if (!app) return;
  if (auto w = app->window(hint_label)) (void)w->destroy();
}

void muted_hint_step(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st || !st->recorder) return;
  Recorder& r = *st->recorder;
  // The tick comes before the early returns below, so it runs on each turn with a recorder, also
  // while a hint is open.
  const bool silence = mic_level_tick(r);
  const auto session = recording_session_id(r);
  const bool mic_muted = r.mic_muted->load();
  const bool theirs_muted = r.theirs_muted->load();

  // Each known kind returns, so a closed hint is replaced on a later turn at the earliest. The two
  // muted hints stay until the sound is unmuted or the session ends; a pause in the talking does
  // not close them.
  if (app->window(hint_label)) {
    switch (bridge::muted_hint_kind()) {
      case MutedHintKind::TalkingWhileMuted:
        if (!session || !mic_muted) close_muted_hint(app);
        return;
      case MutedHintKind::SoundWhileMuted:
        if (!session || !theirs_muted) close_muted_hint(app);
        return;
      case MutedHintKind::MicSilent:
        if (!silence) close_muted_hint(app);
        return;
      default:
        break;  // a window without a kind: decide afresh
    }
  }
  if (!session) return;
  const bool allowed = !window::main_window_in_front(app);
  const bool alert = r.prefs && r.prefs->muted_talk_alert();
  const auto now = r.clock->monotonic_now();

  // The microphone is checked first, so when both are due its hint wins and the computer audio's
  // levels are not evaluated on this turn.
  if (mic_muted && alert && talking_due(*r.mic_levels, allowed, now)) {
    log::info(target, "mic: talking while muted, notified");
    open_muted_hint(app, MutedHintKind::TalkingWhileMuted);
    return;
  }
  if (theirs_muted && alert && talking_due(*r.theirs_levels, allowed, now)) {
    log::info(target, "computer audio: sound while muted, notified");
    open_muted_hint(app, MutedHintKind::SoundWhileMuted);
    return;
  }
  if (!silence) return;
  std::optional<SilenceEvent> change;
  bool notify;
  {
    // The timer is updated even when no notice may be shown now, so warning changes are still
    // logged. A warning raised while the main window is in front stays unnotified and can be shown
    // once the window leaves the front.
    std::lock_guard lock(r.silence_watch->mutex);
    auto& w = r.silence_watch->value;
    change = silence_timer_update(w, mic_muted, now);
    notify = !mic_muted && w.warning_raised && !w.warning_notified && allowed;
  }
  if (change) log_silence_warning(*session, *change);
  // The warning is marked only after the window was built, so a failed creation is tried again on
  // a later turn.
  if (notify && open_muted_hint(app, MutedHintKind::MicSilent)) {
    log::info(target, "mic: silence warning notified");
    std::lock_guard lock(r.silence_watch->mutex);
    mark_silence_warned(r.silence_watch->value);
  }
}

}  // namespace vornu::muted_hint
