/*
 * Runs each capture on a thread of its own and finds out once whether process loopback works on
 * this machine. CapturePlatform hands out CaptureSource objects that share its audio system. A
 * start gives the new thread a promise for its result and the previous thread to wait for, so two
 * runs of one source do not hold devices at the same time. A stop sets the run's flag and joins
 * its thread.
 */
#include "capture/windows/mod.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/windows/capture_loop.hpp"
#include "capture/windows/thread.hpp"
#include "core/base/log.hpp"

namespace vornu::capture {
namespace {

constexpr std::string_view process_loopback_label = "process-loopback";
constexpr std::string_view endpoint_loopback_label = "endpoint-loopback";

// Wraps a result that is already known, for the path where no thread exists to fill the promise.
std::future<StartResult> ready_future(StartResult r) {
  std::promise<StartResult> p;
  p.set_value(std::move(r));
  return p.get_future();
}

// Each run has its own stop flag, so a new start cannot clear the request made to the old run.
// `thread_`, `stop_` and the choices have no lock: calls on one source must not overlap.
class CaptureSource final : public AudioSource {
 public:
  CaptureSource(std::shared_ptr<pa::AudioSystem> audio, Track track, bool endpoint_only)
      : audio_(std::move(audio)), stop_(std::make_shared<std::atomic<bool>>(false)), track_(track),
        endpoint_only_(endpoint_only) {}
  ~CaptureSource() override { stop_capture(); }

  StartResult start_capture(std::shared_ptr<PacketSink> sink, std::shared_ptr<SourceEventSink> events) override {
    stop_capture();
    StartResult r = start_capture_async(std::move(sink), std::move(events)).get();
    if (!r) join();  // it ends right after reporting
    return r;
  }

  std::future<StartResult> start_capture_async(std::shared_ptr<PacketSink> sink,
                                               std::shared_ptr<SourceEventSink> events) override {
    // The run in progress is told to stop now and waited for by the new thread, before it opens.
    stop_->store(true, std::memory_order_relaxed);
    // Shared between the new thread's body and this function, so that the old thread can be taken
    // back if the new one does not start. Moving from an optional leaves it engaged, hence the
    // reset below.
    auto previous = std::make_shared<std::optional<std::thread>>(std::move(thread_));
    thread_.reset();

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto promise = std::make_shared<std::promise<StartResult>>();
    auto result = promise->get_future();
    CaptureThreadInput input{audio_,  {}, device_, target_, std::move(sink), std::move(events), stop, track_,
                             endpoint_only_};
    std::string name = fmt::format("vornu-capture-{}", track_word(track_));
    auto body = [input = std::move(input), promise, previous]() mutable {
      // A promise takes one value and throws on a second, so the first answer wins. The flag is a
      // plain bool, which requires `ready` to be called on this thread.
      auto sent = std::make_shared<bool>(false);
      input.ready = [promise, sent](StartResult r) {
        if (*sent) return;
        *sent = true;
        promise->set_value(std::move(r));
      };
      try {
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
      // Covers a body that threw or returned without reporting; the caller gets an error value
      // instead of an exception from get().
      if (!*sent) promise->set_value(std::unexpected(CaptureError::other("capture thread ended before it started")));
    };
    auto t = start_named_thread(std::move(name), std::move(body));
    if (!t) {
      thread_ = std::move(*previous);  // still ours to wait for
      return ready_future(std::unexpected(CaptureError::other(t.error())));
    }
    // Switched only once the new thread exists. Until then `stop_` still belongs to the old run,
    // as the failure path above needs.
    stop_ = stop;
    thread_ = std::move(*t);
    return result;
  }

  void stop_capture() override {
    stop_->store(true, std::memory_order_relaxed);
    join();
  }

  // Read by start_capture_async, so a new choice takes a new start to apply.
  void set_device(DeviceChoice choice) override { device_ = std::move(choice); }
  void set_target(SystemAudioTarget target) override { target_ = std::move(target); }

 private:
  // Does nothing without a thread, which lets stop_capture run before a first start, twice in a
  // row and from the destructor.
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
  explicit CapturePlatform(std::shared_ptr<pa::AudioSystem> audio) : audio_(std::move(audio)) {}
  ~CapturePlatform() override {
    std::lock_guard lock(probe_mutex_);
    if (probe_thread_.joinable()) probe_thread_.join();
  }

  std::string system_audio_mode() override { return system_audio_mode_async().get(); }

  std::shared_future<std::string> system_audio_mode_async() override {
    // `mode_` is valid from the first call on, even while the probe still runs, so callers at the
    // same time share one probe and its answer is kept for the life of the platform.
    std::lock_guard lock(probe_mutex_);
    if (mode_.valid()) return mode_;
    auto promise = std::make_shared<std::promise<std::string>>();
    mode_ = promise->get_future().share();
    try {
      probe_thread_ = std::thread([audio = audio_, promise] {
        // Starts as the fallback answer; a probe that throws leaves it in place, and the future
        // still gets a value.
        std::string mode(endpoint_loopback_label);
        try {
          mode = probe(*audio);
        } catch (...) {
        }
        promise->set_value(std::move(mode));
      });
    } catch (...) {
      // The body holds a copy of the pointer, so the promise is still here to fill. This answer is
      // kept too; later calls do not try again.
      promise->set_value(std::string(endpoint_loopback_label));
    }
    return mode_;
  }

  std::string system_audio_mode_for(bool endpoint_only) override {
    return endpoint_only ? std::string(endpoint_loopback_label) : system_audio_mode();
  }

  std::unique_ptr<AudioSource> open_source(Track track, bool endpoint_only) override {
    return std::make_unique<CaptureSource>(audio_, track, endpoint_only);
  }

 private:
  // Tests by opening a real process loopback stream and closing it at once. `uninit` is declared
  // before the stream and so is destroyed after it.
  static std::string probe(pa::AudioSystem& audio) {
    if (audio.thread_initialize().failed()) return std::string(endpoint_loopback_label);
    struct Uninit {
      pa::AudioSystem& a;
      ~Uninit() { a.thread_uninitialize(); }
    } uninit{audio};
    auto s = open_stream(audio, SourceKind::ProcessLoopback, std::nullopt, std::nullopt);
    if (!s) return std::string(endpoint_loopback_label);
    close_stream(*s);
    return std::string(process_loopback_label);
  }

  std::shared_ptr<pa::AudioSystem> audio_;
  std::mutex probe_mutex_;
  std::shared_future<std::string> mode_;
  std::thread probe_thread_;
};

}  // namespace

std::shared_ptr<AudioPlatform> make_audio_platform(std::shared_ptr<pa::AudioSystem> audio) {
  return std::make_shared<CapturePlatform>(std::move(audio));
}

}  // namespace vornu::capture
