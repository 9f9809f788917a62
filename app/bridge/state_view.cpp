// bridge_state: the recording state for the page, one flat object.
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "app/bridge/families.hpp"
#include "app/shell/services.hpp"
#include "app/strings/strings.hpp"
#include "core/captions/hub.hpp"
#include "core/recorder/recorder.hpp"
#include "core/system/calendar_time.hpp"

namespace vornu::bridge {
namespace {

// The page's words for a fall-back; the log keeps the reason's own names.
std::string_view fallback_word(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::Missing: return "missing";
    case FallbackReason::NoMeetingApp: return "no-meeting-app";
    case FallbackReason::DefaultChanged: return "default-changed";
  }
  // Reached only by a value outside the three enumerators.
  return "missing";
}

// Floors to whole seconds, so an instant half a second before the epoch gives 23:59:59 of the day
// before, not 00:00:00. A failed calendar conversion or a year that does not fit four digits gives
// nullopt, which the page receives as null.
std::optional<std::string> utc_seconds_text(UtcTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!system::utc_tm(tt, tm)) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// RFC 3339 in the offset the service wrote, the fraction without trailing zeros.
std::optional<std::string> wire_time_text(const api::WireTime& w) {
  // Shifting the instant by the offset lets the UTC calendar conversion yield the wall clock of
  // that offset. For 00:30:00.25 UTC with an offset of 540 minutes the shifted time is
  // 09:30:00.25, and the text ends in T09:30:00.25+09:00.
  auto local = w.instant + std::chrono::minutes(w.offset_minutes);
  auto since = local.time_since_epoch();
  // Flooring rather than truncating keeps the remainder between 0 and 999999999 nanoseconds, also
  // before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (!system::utc_tm(tt, tm)) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000 and then .005.
    // Since nanos is not zero, the trimming stops at a non-zero digit and cannot empty the string.
    auto frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (w.offset_minutes == 0) {
    out += "Z";
  } else {
    // The sign is taken off before dividing, because the remainder of a negative number is
    // negative too. An offset of -210 gives 3 and 30, written -03:30.
    int m = w.offset_minutes < 0 ? -w.offset_minutes : w.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", w.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

std::string notice_text(const SessionNotice& n, bool english) {
  const auto& t = strings::table(english);
  using K = SessionNotice::Kind;
  // The texts for a refusing server and a failed disk take in the notice's own text, the one for
  // replaced chunks its count; the others are fixed. A kind outside the list gives an empty
  // string.
  switch (n.kind) {
    case K::MicrophoneUnavailable:
      return std::string(n.privacy_blocked ? t.notice_mic_blocked : t.notice_mic_missing);
    case K::SystemAudioUnavailable:
      return std::string(t.notice_system_audio_unavailable);
    case K::UploadFailing:
      return std::string(t.notice_upload_failing);
    case K::SignedOut:
      return std::string(t.notice_upload_signed_out);
    case K::ServerRefusing:
      return strings::with_text(t.notice_server_refused, n.text);
    case K::ChunksReplaced:
      return strings::with_text(t.notice_chunks_replaced, std::to_string(n.count));
    case K::SourceLost:
      return std::string(n.track == Track::Theirs ? t.notice_system_audio_lost : t.notice_mic_lost);
    case K::DiskFailed:
      return strings::with_text(t.notice_disk_failed, n.text);
  }
  return {};
}

std::string failure_text(const SessionFailure& f, bool english) {
  // An installed formatter wins and gets the language; without one the core's formatting is used,
  // which takes no language.
  if (auto& text = app::failure_text()) return text(f, english);
  return session_failure_fmt(f);
}

json::Value prompt_view(const std::shared_ptr<state::Detection>& detection, bool english) {
  if (!detection) return json::Value();
  // The lambda returns a copy, so nothing below refers into the detection state while other code
  // may change it.
  auto prompt = detection->with_state([](DetectionState& s) { return s.pending_prompt; });
  // An auto-start notice reports a recording rather than asking a question, so the page sees no
  // prompt for it.
  if (!prompt || prompt->auto_start) return json::Value();
  json::Object o;
  o.push_back({"id", json::Value(prompt->id)});
  // A prompt may come without a meeting; its id and start are then null and its title is the
  // localized new-note text.
  const auto& m = prompt->meeting;
  o.push_back({"meetingId", m ? json::Value(m->id) : json::Value()});
  o.push_back({"title", json::Value(m ? m->title : std::string(strings::table(english).new_note))});
  o.push_back({"trigger", json::Value(prompt->from_mic ? "mic" : "calendar")});
  auto app_name = call_app_name(prompt->app);
  o.push_back({"app", app_name.empty() ? json::Value() : json::Value(app_name)});
  std::optional<std::string> starts = m ? wire_time_text(m->startsAt) : std::nullopt;
  o.push_back({"startsAt", text_or_null(starts)});
  // The key is left out when nobody is recording, unlike the fields above, which are sent as null.
  if (m && m->recordingBy)
    o.push_back({"recordingBy", object({{"name", text_or_null(m->recordingBy->name)},
                                        {"others", json::Value(m->recordingBy->others)}})});
  return json::Value(std::move(o));
}

// Builds the reply from the recorder's status, the live levels, the mute flags and the captions,
// read one after the other and not under one common lock. The values can therefore lie moments
// apart, and each part has to cope with a session that ended in between.
rt::Task<Reply> bridge_state(Call& call, const Args&) {
  auto& st = *call.state;
  bool english = st.english();
  auto detection = call.app->try_state<state::Detection>();
  Recorder* r = st.recorder.get();

  RecorderStatus status;
  if (r) status = recorder_status(*r);
  float ours = -90.0f, theirs = -90.0f;
  if (r) {
    // The state lock is held while the live writers are walked. A track without a writer keeps
    // -90, and with several writers for one track the last one counts.
    auto lk = r->lock_state();
    if (auto& live = r->state(lk).live)
      for (const auto& w : live->writers) (w.track == Track::Ours ? ours : theirs) = w.level->load();
  }

  enum class View { Idle, Recording, Uploading, Processing, Done, Failed } view = View::Idle;
  std::optional<SessionFailure> failure;
  // A failed start outranks the current session: even if an earlier session is still uploading,
  // the view is Failed and the error is that of the start.
  if (status.last_start_failure) {
    view = View::Failed;
    failure = status.last_start_failure;
  } else if (status.current) {
    switch (status.current->state.kind) {
      case SessionState::Kind::Recording: view = View::Recording; break;
      case SessionState::Kind::Uploading: view = View::Uploading; break;
      case SessionState::Kind::Processing: view = View::Processing; break;
      case SessionState::Kind::Done: view = View::Done; break;
      case SessionState::Kind::Failed:
        view = View::Failed;
        failure = status.current->state.failure;
        break;
    }
  }
  // Follows the view and not the session, so it is also false while a start failure is being
  // shown.
  bool recording = view == View::Recording;
  float mic = -90.0f, computer = -90.0f;
  if (recording && r) std::tie(mic, computer) = take_shown_levels(*r);
  const auto& current = status.current;
  // After a failed start a session that is already done must not lend its ids and counts to the
  // error. One that is still uploading keeps them, because its progress goes on.
  bool fields = current && !(status.last_start_failure && current->state.kind == SessionState::Kind::Done);

  json::Object o;
  o.push_back({"enabled", json::Value(true)});
  o.push_back({"external", json::Value(false)});
  o.push_back({"recording", json::Value(recording)});
  o.push_back({"meetingId", fields ? text_or_null(current->meeting_id) : json::Value()});
  o.push_back({"sessionId", fields ? json::Value(current->id) : json::Value()});
  o.push_back({"startedAt", fields ? text_or_null(utc_seconds_text(current->started_at)) : json::Value()});
  o.push_back({"chunks", json::Value(fields ? current->chunks : std::uint64_t{0})});
  o.push_back({"uploaded", json::Value(fields ? current->uploaded : std::uint64_t{0})});
  o.push_back({"level", object({{"ours", float_value(ours)},
                                {"theirs", float_value(theirs)},
                                {"mic", float_value(mic)},
                                {"computer", float_value(computer)}})});
  // A failed view without failure details sends null here, so the page cannot take a null error as
  // proof of success.
  o.push_back({"error", view == View::Failed && failure ? json::Value(failure_text(*failure, english)) : json::Value()});
  // Depends only on a current session, so a notice is still sent while it uploads or after a
  // failed start.
  o.push_back({"notice", current && current->notice ? json::Value(notice_text(*current->notice, english))
                                                    : json::Value()});

  bool muted = false, muted_talking = false, theirs_muted = false, theirs_sounding = false, mic_silent = false;
  if (recording && r) {
    muted = r->mic_muted->load();
    theirs_muted = r->theirs_muted->load();
    // Without preferences the alert counts as off. It governs only the two speech flags; the mute
    // flags are reported either way.
    bool alert = r->prefs && r->prefs->muted_talk_alert();
    // Asks the recorder for its session again, since the recording may have ended after the status
    // was read.
    if (recording_session_id(*r) && muted && alert) {
      std::lock_guard lk(r->mic_levels->mutex);
      muted_talking = r->mic_levels->value.speech_heard;
    }
    if (recording_session_id(*r) && theirs_muted && alert) {
      std::lock_guard lk(r->theirs_levels->mutex);
      theirs_sounding = r->theirs_levels->value.speech_heard;
    }
    mic_silent = mic_level_tick(*r);
  }
  o.push_back({"muted", json::Value(muted)});
  o.push_back({"mutedTalking", json::Value(muted_talking)});
  o.push_back({"theirsMuted", json::Value(theirs_muted)});
  o.push_back({"theirsSounding", json::Value(theirs_sounding)});
  o.push_back({"micSilent", json::Value(mic_silent)});

  if (recording && r) {
    std::optional<ComputerAudioStatus> ca;
    {
      // Copied out so that the JSON is built without the lock. With no value the whole
      // computerAudio key is missing, and fellBack appears only after a fall-back.
      std::lock_guard lk(r->computer_audio.mutex);
      ca = r->computer_audio.value;
    }
    if (ca) {
      json::Object c;
      c.push_back({"source", json::Value(ca->source)});
      if (ca->fallback) c.push_back({"fellBack", json::Value(fallback_word(*ca->fallback))});
      o.push_back({"computerAudio", json::Value(std::move(c))});
    }
  }
  if (auto hub = r && r->captions ? r->captions->hub() : nullptr) {
    bool enabled = false;
    // Outside a recording there is no session to look up, so only the general caption setting
    // decides.
    if (!recording || !current) {
      enabled = captions::live_captions_enabled(*hub);
    } else {
      bool active = false;
      {
        // During a recording captions count as enabled only if this session has an active registry
        // entry as well. The registry lock covers just the lookup and is free again before the
        // setting is read.
        std::lock_guard lk(hub->registry_mu);
        auto it = hub->registry.find(current->id);
        active = it != hub->registry.end() && it->second->active.load();
      }
      enabled = active && captions::live_captions_enabled(*hub);
    }
    o.push_back({"captions", object({{"appEnabled", json::Value(!hub->captions_off_here)},
                                     {"enabled", json::Value(enabled)}})});
  }
  // Sent only when true; a missing key means false.
  if (recording && r && r->mic_only.load()) o.push_back({"micOnly", json::Value(true)});
  o.push_back({"prompt", prompt_view(detection, english)});
  co_return json::Value(std::move(o));
}

}  // namespace

std::vector<Command> state_commands() { return {{"bridge_state", Gate::ServerPage, {}, bridge_state}}; }

}  // namespace vornu::bridge
