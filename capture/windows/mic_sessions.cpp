/*
 * Polls the active audio sessions from one background thread and keeps the latest process ids,
 * with the process table, for callers to copy. start_mic_sessions_watcher builds the shared
 * WatcherState, starts watcher_loop on it and hands back a SessionsWatcher, whose setters flip
 * atomics and signal the wake event. The loop fills the capture and playback snapshots through
 * audio_session_pids and process_table, each snapshot under its own mutex. Passes run while the
 * microphone watch is on, and the playback list is refreshed as part of such a pass.
 */
#include "capture/windows/mic_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/windows/thread.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::capture {

using namespace std::chrono_literals;

// Failing to list or count the endpoints fails the whole call, but an endpoint or session that
// cannot be read is skipped, so one bad device does not hide the rest. Process id 0 is left out:
// active sessions of 40, 0, 52 and 40 give {40, 52}, in the order found.
Opened<std::vector<std::uint32_t>> audio_session_pids(pa::DeviceEnumerator& enumerator, pa::DataFlow flow) {
  auto collection = need(enumerator.endpoints(flow, pa::device_state::active));
  if (!collection) return std::unexpected(collection.error());
  auto count = (*collection)->count();
  if (!count) return std::unexpected(AudioFailure::from(count.error()));
  std::vector<std::uint32_t> pids;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto ep = need((*collection)->item(i));
    if (!ep) continue;
    auto manager = need((*ep)->activate_session_manager());
    if (!manager) continue;
    auto sessions = (*manager)->session_count();
    if (!sessions) continue;
    for (std::uint32_t k = 0; k < *sessions; ++k) {
      auto session = need((*manager)->session(k));
      if (!session) continue;
      auto state = (*session)->state();
      if (!state || *state != pa::SessionState::Active) continue;
      auto pid = (*session)->process_id();
      if (!pid || *pid == 0) continue;
      if (std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
    }
  }
  return pids;
}

std::vector<ProcessEntry> process_table(pa::AudioSystem& audio) {
  std::vector<ProcessEntry> table;
  auto rows = audio.process_snapshot();
  if (!rows) return table;
  table.reserve(rows->size());
  for (const auto& row : *rows) {
    std::u16string_view name = row.exe_file;
    // The name ends at its first NUL, or after 260 units if there is none, because npos is larger
    // than 260. "app.exe" followed by a NUL and leftovers is cut at 7.
    name = name.substr(0, std::min(name.find(u'\0'), std::size_t(260)));
    table.push_back({text::utf16_to_utf8_lossy(name), row.pid, row.parent_pid});
  }
  return table;
}

namespace {

// Owned jointly by the watcher object and the thread. `audio` and `wake` are set before the thread
// starts and not changed afterwards, so they are read without a lock.
struct WatcherState {
  std::shared_ptr<pa::AudioSystem> audio;
  std::shared_ptr<pa::Event> wake;
  std::mutex capture_mutex;
  HolderSnapshot capture;
  std::mutex playback_mutex;
  HolderSnapshot playback;
  std::atomic<bool> mic_watch{false};
  std::atomic<bool> playback_watch{false};
  std::atomic<bool> stop{false};

  void publish_capture(HolderSnapshot s) {
    std::lock_guard lock(capture_mutex);
    capture = std::move(s);
  }
  void publish_playback(HolderSnapshot s) {
    std::lock_guard lock(playback_mutex);
    playback = std::move(s);
  }
};

void watcher_loop(WatcherState& st) {
  auto& audio = *st.audio;
  if (auto h = audio.thread_initialize(); h.failed()) {
    log::warn(sessions_log_target, "meeting detection: COM: {}", hresult_text(h.value));
    return;
  }
  ThreadUninit uninit(audio);

  // Declared after `uninit`, so it is destroyed first, while COM is still initialized on this
  // thread. It is kept between passes and dropped when the capture read fails or a pass throws, so
  // that the next pass makes a new one.
  std::unique_ptr<pa::DeviceEnumerator> enumerator;
  bool failing = false;
  // Logs the first failure of a row only; `failing` then mutes the rest until a pass succeeds, or
  // the log would gain a line every two seconds.
  auto report_failure = [&](std::uint32_t hresult) {
    if (!failing)
      log::warn(sessions_log_target, "meeting detection: cannot read capture sessions: {}", hresult_text(hresult));
    failing = true;
  };
  auto failure_hresult = [](const AudioFailure& f) { return f.kind == AudioFailure::Kind::Hresult ? f.hresult : 0u; };

  for (;;) {
    if (st.stop.load()) return;
    if (!st.mic_watch.load()) {
      // Clears again what set_mic_watch(false) cleared, in case a pass in progress published its
      // list just after that.
      st.publish_capture({});
      st.wake->wait(std::chrono::nanoseconds::max() / 4);
      continue;
    }
    MonoTime pass_end;
    auto pass = [&] {
      if (!enumerator) {
        auto en = need(audio.create_enumerator());
        if (!en) {
          report_failure(failure_hresult(en.error()));
          return;
        }
        enumerator = std::move(*en);
      }
      bool with_playback = st.playback_watch.load();
      auto captured = audio_session_pids(*enumerator, pa::DataFlow::Capture);
      std::optional<Opened<std::vector<std::uint32_t>>> rendered;
      if (with_playback) rendered = audio_session_pids(*enumerator, pa::DataFlow::Render);
      // Returning here leaves both snapshots as the last good pass wrote them, and drops the
      // playback list read in this pass.
      if (!captured) {
        enumerator.reset();
        report_failure(failure_hresult(captured.error()));
        return;
      }
      if (failing) log::info(sessions_log_target, "meeting detection: capture sessions readable again");
      bool render_found = rendered && *rendered && !(*rendered)->empty();
      std::vector<ProcessEntry> table;
      if (!captured->empty() || render_found) table = process_table(audio);
      // The watches are read again because they may have been switched off during the pass.
      // Playback goes first and copies `table`, since the capture line moves it away.
      if (rendered && *rendered && st.playback_watch.load()) st.publish_playback({std::move(**rendered), table});
      if (st.mic_watch.load()) st.publish_capture({std::move(*captured), std::move(table)});
      failing = false;
    };
    // A pass that throws counts as a failed one; the watcher goes on at its next period.
    try {
      pass();
    } catch (const std::exception& e) {
      enumerator.reset();
      if (!failing) log::warn(sessions_log_target, "meeting detection: cannot read capture sessions: {}", e.what());
      failing = true;
    } catch (...) {
      enumerator.reset();
      if (!failing) log::warn(sessions_log_target, "meeting detection: cannot read capture sessions: unknown failure");
      failing = true;
    }
    pass_end = audio.now();
    // The period counts from the end of a pass: one that takes 3 s is still followed by a 2 s
    // pause.
    auto deadline = pass_end + 2s;
    // A wake need not end the pause. After a playback switch the loop just waits for the time
    // left, while a stop or the microphone watch going off leaves it at once.
    while (!st.stop.load() && st.mic_watch.load()) {
      auto left = deadline - audio.now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      st.wake->wait(left);
    }
  }
}

class SessionsWatcher final : public MicSessionsWatcher {
 public:
  explicit SessionsWatcher(std::shared_ptr<WatcherState> state) : state_(std::move(state)) {}
  ~SessionsWatcher() override {
    // Stop is set before the event, so the woken thread finds it true and returns; the join then
    // waits for a pass still in progress.
    state_->stop.store(true);
    std::optional<std::thread> t;
    {
      std::lock_guard lock(thread_mutex_);
      t = std::move(thread_);
      thread_.reset();
      if (t && state_->wake) state_->wake->set();
    }
    if (t && t->joinable()) t->join();
  }

  void set_thread(std::thread t) {
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(t);
  }

  HolderSnapshot capture_holders() override {
    std::lock_guard lock(state_->capture_mutex);
    return state_->capture;
  }
  void read_capture_holders(HolderSnapshot& out) override {
    std::lock_guard lock(state_->capture_mutex);
    out.pids = state_->capture.pids;
    out.processes = state_->capture.processes;
  }
  HolderSnapshot playback_holders() override {
    std::lock_guard lock(state_->playback_mutex);
    return state_->playback;
  }

  void set_mic_watch(bool on) override {
    // exchange returns the old value, so setting the same value twice neither logs nor wakes the
    // thread.
    if (state_->mic_watch.exchange(on) == on) return;
    log::info(sessions_log_target, "meeting detection: microphone watcher {}", on ? "on" : "off");
    if (!on) state_->publish_capture({});
    wake();
  }

  void set_playback_watch(bool on) override {
    if (state_->playback_watch.exchange(on) == on) return;
    log::info(sessions_log_target, "auto-finish: playback watcher {}", on ? "on" : "off");
    if (!on) state_->publish_playback({});
    wake();
  }

 private:
  void wake() {
    // Without a thread there is nobody to wake, and `wake` may be null because its event could not
    // be created.
    std::lock_guard lock(thread_mutex_);
    if (thread_ && state_->wake) state_->wake->set();
  }

  std::shared_ptr<WatcherState> state_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace

std::shared_ptr<MicSessionsWatcher> start_mic_sessions_watcher(std::shared_ptr<pa::AudioSystem> audio) {
  auto state = std::make_shared<WatcherState>();
  state->audio = audio;
  auto watcher = std::make_shared<SessionsWatcher>(state);
  auto event = audio->create_event();
  if (!event || !*event) {
    log::warn(sessions_log_target, "meeting detection: cannot start the microphone watcher: {}",
              hresult_text(event ? 0u : event.error().value));
    return watcher;
  }
  state->wake = *event;
  // The thread holds the state and not the watcher. If it held the watcher, the count would not
  // reach zero and the destructor that stops the thread would not run.
  auto t = start_named_thread("vornu-mic-sessions", [state] {
    try {
      watcher_loop(*state);
    } catch (const std::exception& e) {
      log::warn(sessions_log_target, "meeting detection: the microphone watcher failed: {}", e.what());
    } catch (...) {
      log::warn(sessions_log_target, "meeting detection: the microphone watcher failed");
    }
  });
  if (!t) {
    log::warn(sessions_log_target, "meeting detection: cannot start the microphone watcher: {}", t.error());
    return watcher;
  }
  watcher->set_thread(std::move(*t));
  return watcher;
}

}  // namespace vornu::capture
