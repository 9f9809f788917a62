// Mute of either track of the running recording.
#include "app/bridge/families.hpp"
#include "core/recorder/recorder.hpp"

namespace vornu::bridge {
namespace {

// Answers the state that set_muted returns rather than the one asked for. Without a recorder it is
// false, even if the page asked for true.
rt::Task<Reply> set_mic_muted(Call& call, const Args& args) {
  auto& r = call.state->recorder;
  bool now = r ? set_muted(*r, args.boolean("muted")) : false;
  co_return object({{"muted", json::Value(now)}});
}

// The same for the other track, answered under its own key so that the page can tell the two
// apart.
rt::Task<Reply> set_computer_muted(Call& call, const Args& args) {
  auto& r = call.state->recorder;
  bool now = r ? set_theirs_muted(*r, args.boolean("muted")) : false;
  co_return object({{"theirsMuted", json::Value(now)}});
}

}  // namespace

std::vector<Command> mute_commands() {
  return {
      {"bridge_set_muted", Gate::ServerPage, {{"muted", ArgKind::Boolean}}, set_mic_muted},
      {"bridge_set_theirs_muted", Gate::ServerPage, {{"muted", ArgKind::Boolean}}, set_computer_muted},
  };
}

}  // namespace vornu::bridge
