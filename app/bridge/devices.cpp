// The audio device lists: microphones, outputs and the default output's name. Each asks the
// system again on a short-lived thread of its own.
#include "app/bridge/families.hpp"

namespace vornu::bridge {
namespace {

using namespace std::chrono_literals;

// A list thread stuck in a driver must not hold the page's call for ever.
constexpr auto list_limit = 10s;
constexpr std::string_view list_timed_out = "the audio devices did not answer within 10 s";

Reply list_reply(const capture::DeviceList& list) {
  if (!list) return std::unexpected(list.error());
  json::Array out;
  for (const auto& d : *list)
    out.push_back(object({{"id", json::Value(d.id)}, {"name", json::Value(d.name)},
                          {"isDefault", json::Value(d.is_default)}}));
  return json::Value(std::move(out));
}

rt::Task<Reply> mic_devices(Call& call, const Args&) {
  auto list = co_await rt::with_timeout(list_limit, capture::list_mic_devices_task(call.state->audio_system));
  if (!list) co_return std::unexpected(std::string(list_timed_out));
  co_return list_reply(*list);
}

rt::Task<Reply> outputs(Call& call, const Args&) {
  auto list = co_await rt::with_timeout(list_limit, capture::list_output_devices_task(call.state->audio_system));
  if (!list) co_return std::unexpected(std::string(list_timed_out));
  co_return list_reply(*list);
}

rt::Task<Reply> output_name(Call& call, const Args&) {
  auto name = co_await rt::with_timeout(list_limit, capture::default_output_name_task(call.state->audio_system));
  std::string text = name && *name ? **name : std::string();
  co_return object({{"name", json::Value(text)}});
}

}  // namespace

std::vector<Command> device_commands() {
  return {
      {"bridge_mic_devices", Gate::ServerPage, {}, mic_devices},
      {"bridge_system_audio_outputs", Gate::ServerPage, {}, outputs},
      {"bridge_system_audio_output", Gate::ServerPage, {}, output_name},
  };
}

}  // namespace vornu::bridge
