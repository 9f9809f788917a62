/*
 * Plays a recorder whose session moves through one flag word: 1 while recording, 0x100 while the
 * upload runs, 0 when done. record() starts it, stop_current_session() moves it on after
 * stop_takes, and wait_recording_and_upload_done() clears it once upload_takes has passed. No
 * timer does this, so the upload ends only while someone awaits that wait.
 */
#pragma once
// A recorder as the shell's paths see it, with timings and outcomes a test sets.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/state.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::testing {

class FakeRecorder final : public state::RecorderLink {
 public:
  std::atomic<std::uint32_t> flags{0};
  std::chrono::milliseconds stop_takes{0};
  std::chrono::milliseconds upload_takes{0};
  std::optional<std::chrono::milliseconds> captions_take;  // none: no captions hub
  bool channel_closes = false;

  std::mutex mutex;
  std::vector<api::StopTrigger> stops;
  int shutdown_closes = 0;
  std::optional<std::string> session = std::string("6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");

  void record() {
    flags = 1;
  }
  std::uint32_t busy_flags() override { return flags.load(); }
  std::optional<std::string> recording_session_id() override {
    std::lock_guard lock(mutex);
    if (!state::recording_flag(flags.load())) return std::nullopt;
    return session;
  }
  rt::Task<void> stop_current_session(api::StopTrigger trigger) override {
    // A stop with nothing recording returns at once and logs no trigger.
    if (!state::recording_flag(flags.load())) co_return;
    // Slept before the lock is taken, so the mutex is never held across a suspension.
    co_await rt::sleep_for(stop_takes);
    {
      std::lock_guard lock(mutex);
      stops.push_back(trigger);
    }
    flags = 0x100;  // stopped; its upload runs on
    upload_started = std::chrono::steady_clock::now();
  }
  rt::Task<bool> wait_recording_and_upload_done() override {
    for (;;) {
      if (flags.load() == 0x100 && std::chrono::steady_clock::now() - upload_started >= upload_takes) flags = 0;
      // Only the low 16 bits count: 0x100 keeps the wait going, 0x10000 alone would not.
      if ((flags.load() & 0xFFFFu) == 0) co_return true;  // processing does not hold a quit back
      if (channel_closes) co_return false;
      co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool has_captions() override { return captions_take.has_value(); }
  // Needs captions_take to be set, which has_captions() reports.
  rt::Task<void> captions_close_for_quit() override { co_await rt::sleep_for(*captions_take); }
  void close_for_shutdown() override {
    std::lock_guard lock(mutex);
    ++shutdown_closes;
  }
  std::vector<api::StopTrigger> stop_triggers() {
    std::lock_guard lock(mutex);
    return stops;
  }

 private:
  std::chrono::steady_clock::time_point upload_started{};
};

}  // namespace vornu::testing
