/*
 * Runs each audio capture on its own thread and works out once which loopback mode computer audio
 * can use. A source gives a new run its own stop flag and a copy of the device and target, and
 * hands it the previous thread to join before the capture loop starts. The platform opens sources
 * that share its audio system, and answers mode questions from one background probe whose result
 * it keeps. Callers that ask while the probe runs are queued and answered together. Both blocking
 * calls, for starting and for the mode, wait on the callback forms.
 */
#include "capture/windows/audio_platform.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/windows/active_speaker.hpp"
#include "capture/windows/capture_loop.hpp"
#include "capture/windows/thread.hpp"
#include "core/base/log.hpp"

namespace vornu::capture {
namespace {

// The computer-audio mode is named by the kind of stream it opens.
std::string mode_of(SourceKind kind) { return std::string(source_kind_label(kind)); }

// Owns at most one running thread in `thread_`, with `stop_` as that thread's flag. Device and
// target are copied at each start, so changing them during a run affects the next start only.
class CaptureSource final : public AudioSource {
 public:
  CaptureSource(std::shared_ptr<pa::AudioSystem> audio, Track track, bool endpoint_only)
      : audio_(std::move(audio)), stop_(std::make_shared<std::atomic<bool>>(false)), track_(track),
        endpoint_only_(endpoint_only) {}
  ~CaptureSource() override { stop_capture(); }

  // Blocks until the run reports ready or failed. The thread body reports a failure even when the
  // capture loop returns or throws without a word, so this wait ends.
  StartResult start_capture(std::shared_ptr<PacketSink> sink, std::shared_ptr<SourceEventSink> events) override {
    stop_capture();
    StartResult r = start_capture_async(*this, std::move(sink), std::move(events)).get();
    if (!r) join();  // it ends right after reporting
    return r;
  }

  void start_capture_then(std::shared_ptr<PacketSink> sink, std::shared_ptr<SourceEventSink> events,
                          std::function<void(StartResult)> on_ready) override {
    // The run in progress is told to stop now and waited for by the new thread, before it opens.
    stop_->store(true, std::memory_order_relaxed);
    // Shared, because both the new thread and the failure path below may need the old thread: one
    // joins it, the other takes it back.
    auto previous = std::make_shared<std::optional<std::thread>>(std::move(thread_));
    thread_.reset();

    // Each run gets a fresh flag. Setting the old one back to false could let the previous run
    // miss its stop, and the join would then hang.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaptureThreadInput input{audio_,  {}, device_, target_, std::move(sink), std::move(events), stop, track_,
                             endpoint_only_};
    std::string name = fmt::format("vornu-capture-{}", track_word(track_));
    auto ready = std::make_shared<std::function<void(StartResult)>>(std::move(on_ready));
    auto body = [input = std::move(input), ready, previous]() mutable {
      // Shared with the callback, which moves into the capture loop with `input`, so the code
      // after the loop can still see whether a result went out. It is set before the call, so a
      // callback that throws is not called a second time.
      auto sent = std::make_shared<bool>(false);
      input.ready = [ready, sent](StartResult r) {
        if (*sent) return;
        *sent = true;
        (*ready)(std::move(r));
      };
      try {
        // Joining here keeps the caller from blocking and keeps two runs of this source from
        // overlapping.
        if (*previous) {
          (*previous)->join();
          previous->reset();
        }
        capture_thread(std::move(input));
      } catch (const std::exception& e) {
        log::info(log_target, "{}: capture thread failed ({})", track_word(input.track), e.what());
      } catch (...) {
        log::info(log_target, "{}: capture thread failed", track_word(input.track));
      }
      if (!*sent) {
        *sent = true;
        // An exception leaving a thread's function ends the process, so one from the callback is
        // dropped here.
        try {
          (*ready)(std::unexpected(CaptureError::other(std::string(capture_ended_early_text))));
        } catch (...) {
        }
      }
    };
    auto t = start_named_thread(std::move(name), std::move(body));
    if (!t) {
      thread_ = std::move(*previous);  // still ours to wait for
      (*ready)(std::unexpected(CaptureError::other(t.error())));
      return;
    }
    // Replaced only once the new thread exists. After a failed start `stop_` still belongs to the
    // old run and is already true, so a later stop just joins it.
    stop_ = stop;
    thread_ = std::move(*t);
  }

  void stop_capture() override {
    // Relaxed order is enough, as the flag carries no other data and the join does the
    // synchronizing.
    stop_->store(true, std::memory_order_relaxed);
    join();
  }

  void set_device(DeviceChoice choice) override { device_ = std::move(choice); }
  void set_target(SystemAudioTarget target) override { target_ = std::move(target); }

 private:
  void join() {
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }

  std::shared_ptr<pa::AudioSystem> audio_;
  DeviceChoice device_;
  SystemAudioTarget target_ = SystemAudioNone{};
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
  Track track_;
  bool endpoint_only_;
};

class CapturePlatform final : public AudioPlatform {
 public:
  CapturePlatform(std::shared_ptr<pa::AudioSystem> audio, std::shared_ptr<platform::uia::WindowSystem> windows,
                  std::shared_ptr<const platform::Environment> env)
      : audio_(std::move(audio)), windows_(std::move(windows)), env_(std::move(env)) {}
  // The thread is moved out under the lock but joined without it, because the probe needs the same
  // lock to finish. The join also keeps `this` alive for as long as the probe uses it.
  ~CapturePlatform() override {
    std::thread probe;
    {
      std::lock_guard lock(probe_mutex_);
      probe = std::move(probe_thread_);
    }
    if (probe.joinable()) probe.join();
  }

  std::string system_audio_mode() override { return system_audio_mode_async(*this).get(); }

  void system_audio_mode_then(std::function<void(std::string)> on_mode) override {
    std::unique_lock lock(probe_mutex_);
    if (mode_) {
      std::string mode = *mode_;
      // The callback runs unlocked, so it may ask for the mode again without deadlock.
      lock.unlock();
      on_mode(std::move(mode));
      return;
    }
    waiting_.push_back(std::move(on_mode));
    // With two callers during one probe, the first starts the thread and the second only joins the
    // queue; both get the same answer.
    if (probe_thread_.joinable() || probing_) return;
    probing_ = true;
    try {
      probe_thread_ = std::thread([this] {
        std::string mode = mode_of(SourceKind::EndpointLoopback);
        try {
          mode = probe(*audio_);
        } catch (...) {
        }
        finish_probe(std::move(mode));
      });
    } catch (...) {
      // `finish_probe` takes this non-recursive lock itself, so it must be released first.
      lock.unlock();
      finish_probe(mode_of(SourceKind::EndpointLoopback));
    }
  }

  std::string system_audio_mode_for(bool endpoint_only) override {
    return endpoint_only ? mode_of(SourceKind::EndpointLoopback) : system_audio_mode();
  }

  std::unique_ptr<AudioSource> open_source(Track track, bool endpoint_only) override {
    return std::make_unique<CaptureSource>(audio_, track, endpoint_only);
  }

  std::unique_ptr<speaker_tags::SpeakerTagsOpener> speaker_reader_opener(std::uint8_t mode) override {
    if (!windows_) return nullptr;
    return make_speaker_tags_opener(windows_, audio_, env_, mode);
  }

 private:
  // Process loopback counts as available only if a stream really opens; it is closed at once.
  // COM-style setup is undone by `uninit`, declared before the stream so that it is destroyed
  // after it.
  static std::string probe(pa::AudioSystem& audio) {
    if (audio.thread_initialize().failed()) return mode_of(SourceKind::EndpointLoopback);
    ThreadUninit uninit(audio);
    auto s = open_stream(audio, SourceKind::ProcessLoopback, std::nullopt, std::nullopt);
    if (!s) return mode_of(SourceKind::EndpointLoopback);
    close_stream(*s);
    return mode_of(SourceKind::ProcessLoopback);
  }

  void finish_probe(std::string mode) {
    std::vector<std::function<void(std::string)>> waiting;
    {
      std::lock_guard lock(probe_mutex_);
      // The mode is stored and the queue emptied under one lock, so a caller either finds the mode
      // or is in the swapped list.
      mode_ = mode;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) {
      try {
        w(mode);
      } catch (...) {
      }
    }
  }

  std::shared_ptr<pa::AudioSystem> audio_;
  std::shared_ptr<platform::uia::WindowSystem> windows_;
  std::shared_ptr<const platform::Environment> env_;
  // Guards `mode_`, `probing_`, `waiting_` and `probe_thread_`.
  std::mutex probe_mutex_;
  std::optional<std::string> mode_;  // filled once, never changed
  bool probing_ = false;
  std::vector<std::function<void(std::string)>> waiting_;
  std::thread probe_thread_;
};

}  // namespace

std::shared_ptr<AudioPlatform> make_audio_platform(std::shared_ptr<pa::AudioSystem> audio,
                                                   std::shared_ptr<platform::uia::WindowSystem> windows,
                                                   std::shared_ptr<const platform::Environment> env) {
  return std::make_shared<CapturePlatform>(std::move(audio), std::move(windows), std::move(env));
}

}  // namespace vornu::capture
