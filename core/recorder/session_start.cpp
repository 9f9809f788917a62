/*
 * Carries a recording from the request to a live session. start_session claims the `starting` flag
 * under the state lock, runs the checks, registers the recording and hands the registration to
 * set_up_session. That one saves the record, starts the uploader, the captions and one writer
 * thread per track, then opens the sources on the blocking pool, since their requests carry the
 * writers' channels. Only at the end does it publish the session as live and spawn the runner. A
 * failure once the writers are being set up discards the captions and the stored session.
 */
#include "core/recorder/session_start.hpp"

#include <cmath>

#include "core/api/finish.hpp"
#include "core/base/log.hpp"
#include "core/recorder/capture_slots.hpp"
#include "core/recorder/chunk_callbacks.hpp"
#include "core/recorder/speaker_tags.hpp"
#include "core/speaker_tags/dominant_speaker.hpp"
#include "core/recorder/stop.hpp"

namespace vornu {

namespace {

// Clears `starting` on every way out of a start that set it, cancellation and exceptions
// included, so the recorder can never stay "starting".
struct StartingGuard {
  std::shared_ptr<Recorder> r;
  // Dropped once the normal exit has cleared the flag itself; a second clear could wipe the flag
  // of a newer start.
  bool armed = true;
  ~StartingGuard() {
    if (!armed) return;
    auto lk = r->lock_state();
    r->state(lk).starting = false;
    r->notify_status(lk);
  }
};

// "a/b//" becomes "a/b", and a string of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Releases writer threads of a start that did not go live: their channels close and they end
// by themselves, writing nothing more.
void release_writers(std::vector<WriterHandle>& writers) {
  for (auto& w : writers)
    if (w.thread.joinable()) w.thread.detach();
  writers.clear();
}

}  // namespace

rt::Task<StartOutcome> start_session(std::shared_ptr<Recorder> recorder, std::optional<std::string> meeting,
                                     StartTrigger trigger, bool tour) {
  {
    auto lk = recorder->lock_state();
    RecorderState& st = recorder->state(lk);
    // Test and set share one lock, so two starts cannot both pass. This return comes before the
    // guard exists and so leaves the other start's flag alone.
    if (st.starting || st.live) {
      log::info(recorder_log_target, "start ignored: already starting or recording");
      co_return StartOutcome::already_active();
    }
    st.starting = true;
  }
  StartingGuard guard{recorder};

  // A coroutine lambda reads its captures through the closure object, so `body` must stay alive
  // until the await ends; as a local of this frame it does.
  auto body = [&]() -> rt::Task<StartOutcome> {
    // Without a configuration the version check is skipped, while missing preferences below count
    // as missing consent.
    if (recorder->app_config && api::is_below_minimum_version(recorder->app_config->snapshot()))
      co_return StartOutcome::not_allowed(StartRefusal::UpdateRequired);
    if (!co_await recorder->api->api_has_credential()) co_return StartOutcome::not_allowed(StartRefusal::SignedOut);
    if (!recorder->prefs || !recorder->prefs->consent_ok())
      co_return StartOutcome::not_allowed(StartRefusal::ConsentNeeded);
    if (meeting && !api::is_uuid_text(*meeting)) co_return StartOutcome::not_allowed(StartRefusal::InvalidMeeting);
    auto reg = co_await register_recording(recorder, meeting, trigger, tour);
    if (!reg) co_return StartOutcome::failed(vornu::session_error_from_api(reg.error()));
    auto up = co_await set_up_session(recorder, *reg, tour);
    if (!up) co_return StartOutcome::failed(up.error());
    co_return StartOutcome::started(reg->session_id);
  };
  StartOutcome outcome = co_await body();

  {
    auto lk = recorder->lock_state();
    RecorderState& st = recorder->state(lk);
    st.starting = false;
    guard.armed = false;
    // A refusal leaves the last failure as it was; a failed start replaces it and a successful one
    // clears it.
    if (outcome.kind == StartOutcome::Kind::Failed) {
      log::warn(recorder_log_target, "start failed: {}", session_failure_fmt(*outcome.failure));
      st.last_start_failure = outcome.failure;
    } else if (outcome.kind == StartOutcome::Kind::Started) {
      st.last_start_failure.reset();
    }
    recorder->notify_status(lk);
  }
  co_return outcome;
}

rt::Task<std::expected<void, SessionFailure>> set_up_session(std::shared_ptr<Recorder> recorder,
                                                             const Registration& reg, bool tour) {
  // The by-value pointer keeps the recorder alive over every suspension. `id` refers into the
  // caller's registration, which must outlive this task.
  Recorder& r = *recorder;
  const std::string& id = reg.session_id;
  std::vector<Track> tracks{Track::Ours};
  if (!reg.mic_only) tracks.push_back(Track::Theirs);

  SessionRecord record;
  record.id = id;
  record.meeting_id = reg.meeting_id;
  record.started_at = r.clock->utc_now();
  record.server_base = strip_trailing_slashes(r.api->config().base_url);
  record.phase = SessionPhase::Recording;
  if (auto saved = store_save_session(*r.store, record); !saved)
    co_return std::unexpected(SessionFailure::disk(saved.error().text));

  std::shared_ptr<SessionUploader> uploader = uploader_start(r.api, r.store, record, r.config.uploader);
  // Shared origin of monotonic time for the speaker tags, the track writers and the live session.
  MonoTime start = r.clock->monotonic_now();
  session_replace_field(*uploader, api::format_client_time(r.clock->utc_now()));

  std::optional<speaker_tags::SpeakerReaderHandle> tags = start_speaker_tags(r, id, start);

  bool has_captions = false;
  if (r.captions) {
    // Captions name who spoke only when a reader collects runs for this recording.
    SpeakerLookup lookup;
    if (tags) {
      auto prefs = r.prefs;
      lookup = speaker_tags::speaker_for_span([prefs] { return prefs && prefs->speaker_tags_enabled(); },
                                              tags->shared);
    }
    r.captions->caption_entry_get_or_create(id, tracks, std::move(lookup));
    has_captions = true;
  }

  std::vector<WriterHandle> writers;
  // Captures by reference to see the writers added so far: if the second track fails, the first
  // one's thread is released too. It no longer serves once `writers` has been moved out.
  auto undo = [&](SessionFailure f) -> std::unexpected<SessionFailure> {
    if (has_captions) r.captions->captions_discard(id);
    store_delete_session(*r.store, id);
    release_writers(writers);
    return std::unexpected(std::move(f));
  };

  for (Track t : tracks) {
    CaptionAudioSink sink;
    if (has_captions) sink = r.captions->caption_audio_sink(id, t);
    auto dir = store_session_dir(*r.store, id);
    if (!dir) co_return undo(SessionFailure::disk("invalid session directory"));
    ChunkWrittenFn on_chunk =
        make_chunk_callback({uploader, r.prefs, tags ? tags->shared : nullptr, t});
    auto cw = ChunkWriter::create(*dir, t, r.config.chunk_seconds, std::move(on_chunk), std::move(sink));
    if (!cw) co_return undo(SessionFailure::disk(cw.error().display()));
    auto [tx, rx] = WriterChannel::make();
    LevelCell level = make_level_cell();
    // The writer gets a weak pointer, so its thread does not keep the recorder alive.
    TrackWriter tw(std::move(*cw), start, level, id, t, recorder->weak_from_this());
    auto thread = spawn_writer_thread(std::move(rx), std::move(tw));
    if (!thread) co_return undo(SessionFailure::disk(thread.error()));
    writers.push_back(WriterHandle{t, std::move(tx), std::move(level), std::move(*thread)});
  }

  // These shared cells are reset before the sources open, as capture threads write to them from
  // their first packet on.
  r.mic_muted->store(false);
  r.mic_only.store(reg.mic_only);
  r.theirs_muted->store(false);
  DeviceChoice mic_device;
  if (auto dev = r.prefs ? r.prefs->mic_device_id() : std::nullopt) mic_device = DeviceChoice::endpoint(*dev);
  {
    std::lock_guard lk(r.mic_peak_db->mutex);
    // The same floor that level_from returns, so the first louder packet replaces it.
    r.mic_peak_db->value = -90.0f;
  }
  {
    std::lock_guard lk(r.shown_levels->mutex);
    r.shown_levels->value.taken_at.reset();
  }
  SystemAudioTarget target = SystemAudioNone{};
  if (!tour && r.prefs) target = r.prefs->system_audio_source();
  std::string label(system_audio_label(target));
  {
    std::lock_guard lk(r.mic_levels->mutex);
    reset_level_windows(r.mic_levels->value);
  }
  {
    std::lock_guard lk(r.theirs_peak_db->mutex);
    r.theirs_peak_db->value = -90.0f;
  }
  {
    std::lock_guard lk(r.theirs_levels->mutex);
    reset_level_windows(r.theirs_levels->value);
  }
  {
    std::lock_guard lk(r.silence_watch->mutex);
    reset_silence_watch(r.silence_watch->value);
  }

  OpenSourcesArgs args{id, {}, mic_device, target, tour};
  // The request is given the sender while the handle keeps its own, through which close_capture
  // later sends the end.
  for (auto& w : writers) args.requests.push_back(SourceRequest{w.track, w.input});
  std::optional<OpenedSources> opened;
  try {
    auto rec = recorder;
    // The job owns the recorder pointer and the arguments, so it does not depend on this
    // coroutine's frame if the await is cancelled.
    auto job = [rec, args = std::move(args)]() mutable { return open_sources(*rec, std::move(args)); };
    auto task = r.runtime().run_blocking(std::move(job));
    opened = co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      // Cancellation cleans up here and travels on; other exceptions leave `opened` empty and end
      // in the failure below.
      undo(SessionFailure::disk("capture thread panicked"));
      throw;
    }
  } catch (...) {
  }
  if (!opened) co_return undo(SessionFailure::disk("capture thread panicked"));

  // One open source is enough to go on. With none, close_capture lets the writers end and joins
  // their threads before the stored session is deleted, so none is still writing by then; `undo`
  // would merely detach them.
  if (opened->slots.empty()) {
    LiveSession dead{id, {}, std::move(writers), start, {}};
    auto clock = r.clock;
    auto shared_dead = std::make_shared<LiveSession>(std::move(dead));
    auto job = [shared_dead, clock] { return close_capture(std::move(*shared_dead), *clock); };
    auto task = r.runtime().run_blocking(std::move(job));
    co_await std::move(task);
    if (has_captions) r.captions->captions_discard(id);
    store_delete_session(*r.store, id);
    r.mic_only.store(false);
    if (reg.mic_only)
      co_return std::unexpected(SessionFailure::microphone_unavailable(track_error_text(*opened, Track::Ours)));
    co_return std::unexpected(SessionFailure::no_audio_source(track_error_text(*opened, Track::Ours),
                                                              track_error_text(*opened, Track::Theirs)));
  }

  std::string items;
  for (Track t : all_tracks) {
    if (!items.empty()) items += ' ';
    // A started track is looked up first, then a failed one; a track in neither map is reported as
    // skipped.
    if (auto s = opened->starts.find(t); s != opened->starts.end())
      items += fmt::format("{}={} {}", track_word(t), s->second.kind, s->second.format);
    else if (opened->errors.count(t))
      items += fmt::format("{}=unavailable ({})", track_word(t), track_error_text(*opened, t));
    else
      items += fmt::format("{}=skipped (mic only)", track_word(t));
  }
  log::info(recorder_log_target, "session {}: started {}", id, items);

  std::optional<FallbackReason> fallback;
  bool speakers = false;
  if (auto s = opened->starts.find(Track::Theirs); s != opened->starts.end()) {
    fallback = s->second.fallback;
    speakers = s->second.speakers;
  }
  if (label != "all" && !reg.mic_only)
    log::info(recorder_log_target, "session {}: computer audio source {}{}", id, label, fallback_suffix(fallback));
  {
    // With the mic alone the value is emptied, which also makes TrackEventSink ignore fallback
    // events.
    std::lock_guard lk(r.computer_audio.mutex);
    if (reg.mic_only)
      r.computer_audio.value.reset();
    else
      r.computer_audio.value = ComputerAudioStatus{label, fallback};
  }
  std::optional<SessionNotice> notice;
  // A microphone error outranks a system audio error, as the entry holds a single notice.
  if (auto e = opened->errors.find(Track::Ours); e != opened->errors.end())
    notice = SessionNotice::microphone_unavailable(e->second.kind == CaptureError::Kind::PrivacyBlocked);
  else if (opened->errors.count(Track::Theirs))
    notice = SessionNotice::system_audio_unavailable();
  if (speakers) log::info(recorder_log_target, "session {}: playing through speakers (no notice)", id);

  {
    auto lk = r.lock_state();
    RecorderState& st = r.state(lk);
    // Entry, current id and live session appear under one lock, so readers of the state see them
    // together. `starting` is still set, which keeps a second start out until start_session clears
    // it.
    st.sessions[id] = SessionEntry{id, reg.meeting_id, SessionState::recording(), record.started_at, notice, false,
                                   uploader};
    st.current = id;
    st.live = LiveSession{id, std::move(opened->slots), std::move(writers), start, std::move(tags)};
  }
  if (has_captions) r.captions->captions_open(id);
  auto status = uploader->subscribe();
  // Spawned after `live` is set, because the runner returns at once when the live session is not
  // its own.
  r.runtime().spawn(fmt::format("session runner {}", id), session_runner(recorder, id, uploader, std::move(status)));
  co_return std::expected<void, SessionFailure>{};
}

}  // namespace vornu
