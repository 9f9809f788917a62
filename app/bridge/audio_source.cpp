// The computer-audio source of the next recordings.
#include "app/bridge/families.hpp"
#include "core/base/log.hpp"
#include "core/base/track.hpp"

namespace vornu::bridge {
namespace {

// The text is parsed before anything is stored, so a refused value leaves the earlier choice as it
// was.
rt::Task<Reply> set_source(Call& call, const Args& args) {
  auto source = args.optional_text("source");
  auto target = parse_system_audio_source(source);
  if (!target) {
    log::warn(log_target, "bridge_system_audio_set_source refused: not a source");
    co_return std::unexpected(std::string("bad value"));
  }
  // Stays empty for the remaining alternative, logged as "all"; storing none then clears an
  // earlier choice.
  std::optional<std::string> stored;
  std::string_view word = "all";
  if (std::holds_alternative<SystemAudioMeetingApp>(*target)) {
    stored = "meeting-app";
    word = "meeting-app";
  } else if (const auto* out = std::get_if<SystemAudioOutput>(&*target)) {
    // An endpoint id of `abc` is stored as `output:abc`, while the log line gets just the word
    // "output".
    stored = "output:" + out->endpoint_id;
    word = "output";
  }
  if (call.state->settings) call.state->settings->update([&](prefs::Settings& s) { s.system_audio_source = stored; });
  log::info(log_target, "computer audio source: {}", word);
  co_return object({{"source", text_or_null(source)}});
}

// Replies null both when no choice is stored and when there is no settings store, so the page
// can't tell these apart.
rt::Task<Reply> source(Call& call, const Args&) {
  std::optional<std::string> stored;
  if (call.state->settings) stored = call.state->settings->snapshot().system_audio_source;
  co_return object({{"source", text_or_null(stored)}});
}

}  // namespace

std::vector<Command> audio_source_commands() {
  return {
      {"bridge_system_audio_set_source", Gate::ServerPage, {{"source", ArgKind::OptionalText}}, set_source},
      {"bridge_system_audio_source", Gate::ServerPage, {}, source},
  };
}

}  // namespace vornu::bridge
