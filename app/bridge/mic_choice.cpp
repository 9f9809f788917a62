// The microphone that recordings use, moved over at once in a running recording.
#include "app/bridge/families.hpp"
#include "core/base/log.hpp"
#include "core/recorder/capture_slots.hpp"

namespace vornu::bridge {
namespace {

constexpr std::size_t longest_device_id = 512;

rt::Task<Reply> mic_select(Call& call, const Args& args) {
  auto& st = *call.state;
  auto id = args.optional_text("id");
  // An absent id is a valid choice and means the default device, while an empty one is refused. An
  // id of 512 bytes passes and one of 513 does not.
  if (id && (id->empty() || id->size() > longest_device_id)) {
    log::warn(log_target, "bridge_mic_select refused: not a device id");
    co_return std::unexpected(std::string("bad value"));
  }
  // Stored before the live switch below, so that the switch finds the new choice. An absent id
  // clears the earlier one.
  if (st.settings) st.settings->update([&](prefs::Settings& s) { s.mic_device_id = id; });
  log::info(log_target, "microphone choice: {}", id ? "chosen device" : "default");
  if (st.recorder) {
    // The switch applies the choice stored when it runs, not this call's.
    auto stored = st.recorder->prefs ? st.recorder->prefs->mic_device_id() : id;
    auto choice = stored ? DeviceChoice::endpoint(*stored) : DeviceChoice::default_device();
    co_await switch_live_microphone(st.recorder, std::move(choice));
  }
  // Echoes this call's id, even if a later call has stored another choice in the meantime.
  co_return object({{"id", text_or_null(id)}});
}

// Answers null both for the default microphone and when there is no settings store.
rt::Task<Reply> mic_selected(Call& call, const Args&) {
  std::optional<std::string> id;
  if (call.state->settings) id = call.state->settings->snapshot().mic_device_id;
  co_return object({{"id", text_or_null(id)}});
}

}  // namespace

std::vector<Command> mic_choice_commands() {
  return {
      {"bridge_mic_select", Gate::ServerPage, {{"id", ArgKind::OptionalText}}, mic_select},
      {"bridge_mic_selected", Gate::ServerPage, {}, mic_selected},
  };
}

}  // namespace vornu::bridge
