// The local pages' text table in the program's language.
#include <algorithm>
#include <vector>

#include "app/bridge/families.hpp"
#include "app/strings/strings.hpp"

namespace vornu::bridge {
namespace {

rt::Task<Reply> local_strings(Call& call, const Args&) {
  // Read once, so that "lang" and the texts agree even if the language changes during the call.
  bool english = call.state->english();
  auto texts = strings::page_texts(english);
  std::vector<strings::PageText> sorted(texts.begin(), texts.end());
  // Sorting a copy by key gives the reply a fixed order, whatever order page_texts lists its
  // entries in.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  json::Object table;
  for (const auto& t : sorted) table.push_back({std::string(t.key), json::Value(std::string(t.text))});
  co_return object({{"lang", json::Value(english ? "en" : "ja")}, {"strings", json::Value(std::move(table))}});
}

}  // namespace

std::vector<Command> local_string_commands() { return {{"local_strings", Gate::LocalPage, {}, local_strings}}; }

}  // namespace vornu::bridge
