// The set-up level meters of the microphone and of the computer audio.
#include <exception>

#include "app/shell/background.hpp"
#include "app/bridge/families.hpp"
#include "core/base/log.hpp"

namespace vornu::bridge {
namespace {

// Without a recorder link there is no recording to protect, so the meters may start.
bool recording_busy(const state::AppState& st) {
  return st.recorder_link && state::recording_flag(st.recorder_link->busy_flags());
}

// M picks the meter: state::Meter holds the microphone's slot and state::SystemAudioMeter the
// computer audio's. The result is null when that state is not registered, so callers that use the
// slot must check it.
template <class M>
std::shared_ptr<capture::MeterSlot> slot_of(const Call& call) {
  auto m = call.app->try_state<M>();
  return m ? m->slot : nullptr;
}

// Starts the meter on the blocking pool so that a slow device does not hold up the runtime's
// tasks. The closure owns a copy of the slot pointer, which keeps the slot alive until the start
// has ended. An exception from the start becomes an error text instead of leaving the coroutine.
rt::Task<std::expected<std::string, std::string>> start_on_pool(rt::Runtime& runtime,
                                                              std::shared_ptr<capture::MeterSlot> slot,
                                                              capture::MeterSource source, bool keep_running) {
  try {
    auto start = [slot, source, keep_running] { return capture::start_meter(*slot, source, keep_running); };
    co_return co_await runtime.run_blocking(std::move(start));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Starts the microphone meter unless a recording is running. An absent id means the default
// microphone. A failed start passes its own text to the page.
rt::Task<Reply> mic_monitor(Call& call, const Args& args) {
  auto& st = *call.state;
  if (recording_busy(st)) {
    log::info(log_target, "app setup: mic meter refused while recording");
    co_return std::unexpected(std::string("recording"));
  }
  auto slot = slot_of<state::Meter>(call);
  if (!slot) co_return std::unexpected(std::string("unavailable"));
  auto id = args.optional_text("id");
  capture::MeterSource source = id ? capture::MeterSource(capture::MeterMicrophone{*id})
                                   : capture::MeterSource(capture::MeterDefaultMicrophone{});
  auto started = co_await start_on_pool(*st.runtime, slot, std::move(source), false);
  if (!started) co_return std::unexpected(started.error());
  // A recording can begin while the start is awaited, so the flag is read a second time. The meter
  // just started is then stopped before the refusal goes out, and the page sees "recording" in
  // both cases.
  if (recording_busy(st)) {
    co_await background::stop_meter(*st.runtime, slot);
    co_return std::unexpected(std::string("recording"));
  }
  co_return null_reply();
}

// Follows the same steps as mic_monitor, with the check before and after the start, but on the
// computer audio's own slot.
rt::Task<Reply> system_monitor(Call& call, const Args&) {
  auto& st = *call.state;
  if (recording_busy(st)) {
    log::info(log_target, "settings: system audio meter refused while recording");
    co_return std::unexpected(std::string("recording"));
  }
  auto slot = slot_of<state::SystemAudioMeter>(call);
  if (!slot) co_return std::unexpected(std::string("unavailable"));
  capture::MeterSource source = capture::MeterComputerAudio{};
  auto started = co_await start_on_pool(*st.runtime, slot, std::move(source), true);
  // The cause is replaced by the fixed word "unavailable", where the microphone command hands on
  // the text of the failure.
  if (!started) co_return std::unexpected(std::string("unavailable"));
  if (recording_busy(st)) {
    co_await background::stop_meter(*st.runtime, slot);
    co_return std::unexpected(std::string("recording"));
  }
  // The text that start_meter returned is handed to the page as the output; the microphone command
  // drops it.
  co_return object({{"output", json::Value(*started)}});
}

template <class M>
rt::Task<Reply> level(Call& call, const Args&) {
  // With no slot the level reads 0.0 rather than failing, so a page can poll it without handling
  // an error.
  auto slot = slot_of<M>(call);
  co_return object({{"level", float_value(slot ? capture::meter_level(*slot) : 0.0f)}});
}

template <class M>
rt::Task<Reply> stop(Call& call, const Args&) {
  // The reply waits until the stop is done, so a page that starts a meter after this answer does
  // not overlap with it.
  co_await background::stop_meter(*call.state->runtime, slot_of<M>(call));
  co_return null_reply();
}

}  // namespace

// The template arguments tie each level and stop command to the slot that its monitor command
// fills; a mixed-up pair would read or stop the other meter.
std::vector<Command> meter_commands() {
  return {
      {"bridge_mic_monitor", Gate::ServerPage, {{"id", ArgKind::OptionalText}}, mic_monitor},
      {"bridge_mic_level", Gate::ServerPage, {}, level<state::Meter>},
      {"bridge_mic_stop", Gate::ServerPage, {}, stop<state::Meter>},
      {"bridge_system_audio_monitor", Gate::ServerPage, {}, system_monitor},
      {"bridge_system_audio_level", Gate::ServerPage, {}, level<state::SystemAudioMeter>},
      {"bridge_system_audio_stop", Gate::ServerPage, {}, stop<state::SystemAudioMeter>},
  };
}

}  // namespace vornu::bridge
