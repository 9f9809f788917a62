/*
 * Writes and reads the one-line message between a second start and the running instance. Reading
 * is all or nothing: a missing or mistyped field yields no result, never a partly filled one.
 */
#include "platform/single_instance_handover.hpp"

#include "core/json/json.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::platform {

std::string hand_over_message(const HandOver& self, const std::string& id) {
  json::Array args;
  for (const auto& a : self.args) args.emplace_back(a);
  json::Value msg(json::Object{{"id", json::Value(id)}, {"args", json::Value(std::move(args))},
                               {"cwd", json::Value(system::path_to_utf8(self.cwd))}});
  // JSON escapes line breaks inside strings, so the newline added here is the only raw one and
  // marks the end.
  return json::write(msg, json::Layout::Compact) + "\n";
}

std::optional<ReceivedHandOver> read_hand_over_message(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* args = v->find_last("args");
  const json::Value* cwd = v->find_last("cwd");
  const json::Value* id = v->find_last("id");
  if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
  // A missing id is accepted and stays empty, but one of 65 bytes rejects the message.
  if (id && (!id->is_string() || id->as_string().size() > hand_over_max_id_length)) return std::nullopt;
  ReceivedHandOver r;
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    r.hand_over.args.push_back(a.as_string());
  }
  r.hand_over.cwd = system::path_from_utf8(cwd->as_string());
  if (id) r.id = id->as_string();
  return r;
}

}  // namespace vornu::platform
