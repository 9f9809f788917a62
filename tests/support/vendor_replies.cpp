/*
 * Builds the JSON text messages that a scripted speech-to-text server sends, in two dialects with
 * one namespace each. Each function returns one complete serialized message, ready to be the data
 * of a text step. The dialects share the word list builder and differ in their field names and in
 * whether a word carries a type.
 */
#include <nlohmann/json.hpp>

#include "support/vendor_server.hpp"

namespace vornu::testing {

namespace {
using json = nlohmann::json;
// Starting from json::array() makes an empty word list come out as [] and not as null.
json words_json(const std::vector<ScriptWord>& words, bool with_type) {
  json out = json::array();
  for (const auto& w : words) {
    json j = {{"text", w.text}, {"start", w.start}, {"end", w.end}};
    if (with_type) j["type"] = w.type;
    out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

namespace assemblyai {
std::string begin() { return json{{"type", "Begin"}, {"id", "stand-in"}}.dump(); }
// Without a language the language_code field is left out altogether, not sent as null.
std::string turn(std::string_view transcript, bool end_of_turn, const std::vector<ScriptWord>& words,
                 std::optional<std::string_view> language) {
  json j = {{"type", "Turn"}, {"transcript", transcript}, {"end_of_turn", end_of_turn}, {"words", words_json(words, false)}};
  if (language) j["language_code"] = *language;
  return j.dump();
}
std::string termination() { return json{{"type", "Termination"}, {"audio_duration_seconds", 1}}.dump(); }
std::string error(std::string_view text) { return json{{"error", text}}.dump(); }
}  // namespace assemblyai

namespace elevenlabs {
std::string session_started() { return json{{"message_type", "session_started"}, {"session_id", "stand-in"}}.dump(); }
std::string partial(std::string_view text) { return json{{"message_type", "partial_transcript"}, {"text", text}}.dump(); }
// Unlike the turn message above, the words here carry their type.
std::string committed(std::string_view text, const std::vector<ScriptWord>& words,
                      std::optional<std::string_view> language) {
  json j = {{"message_type", "committed_transcript_with_timestamps"}, {"text", text}, {"words", words_json(words, true)}};
  if (language) j["language_code"] = *language;
  return j.dump();
}
std::string error(std::string_view error_type) {
  return json{{"message_type", "error"}, {"error_type", error_type}, {"message", "stand-in error"}}.dump();
}
}  // namespace elevenlabs

}  // namespace vornu::testing
