/*
 * Takes a page command from its raw call to its one reply. `run_command` decodes the arguments,
 * checks the gate, awaits the body, then resolves or rejects, so a malformed call from a wrong
 * page is told about its arguments first. `decode_args` lets through values that fit their
 * declared kind, which is why the `Args` getters return plain defaults instead of errors. The
 * gates read the window's current address and compare it with the origins in the shared state. The
 * remaining helpers build JSON replies and start background tasks.
 */
#include "app/bridge/command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>

#include "app/windows/window.hpp"
#include "core/base/log.hpp"

namespace vornu::bridge {
namespace {

std::string_view kind_word(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number:
      return "a number";
    case json::Kind::String:
      return "a string";
    case json::Kind::Array:
      return "a sequence";
    case json::Kind::Object:
      return "a map";
  }
  return "a value";
}

// Numbers and strings are quoted as sent, other kinds by a word: the number 5 for a text argument
// gives "invalid type: number 5, expected a string".
std::string mismatch(const json::Value& v, std::string_view expected) {
  if (v.is_number()) return fmt::format("invalid type: number {}, expected {}", v.as_number().lexeme(), expected);
  if (v.is_string()) return fmt::format("invalid type: string {}, expected {}", json::write(v, json::Layout::Compact), expected);
  return fmt::format("invalid type: {}, expected {}", kind_word(v), expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The precise reason goes to the log; the page gets the same fixed text whichever check failed.
std::expected<void, std::string> refuse(std::string_view line, std::string_view name) {
  log::warn(log_target, "{} refused: {}", name, line);
  return std::unexpected(std::string(not_allowed));
}

}  // namespace

// A missing window and a failed read both give none, which the gates treat as a refusal.
std::optional<url::Url> Call::page_url() const {
  if (!window) return std::nullopt;
  auto u = window->url();
  if (!u) return std::nullopt;
  return *u;
}

// Reads the string without testing its kind, unlike the other getters, so use it for keys declared
// as `Text`, which `decode_args` has checked.
std::string Args::text(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second.as_string();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

bool Args::boolean(std::string_view key) const {
  auto it = values.find(key);
  return it != values.end() && it->second.is_bool() && it->second.as_bool();
}

std::optional<json::Value> Args::value(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.is_null()) return std::nullopt;
  return it->second;
}

std::uint64_t Args::integer(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_number()) return 0;
  return it->second.as_number().to_u64().value_or(0);
}

// A missing `OptionalNumber` reads as 0.0 here; a body that must tell it from a sent zero can use
// `value`.
double Args::number(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->second.is_number()) return 0.0;
  return it->second.as_number().to_f64().value_or(0.0);
}

std::shared_ptr<shell::Channel> Args::channel(std::string_view key) const {
  auto it = channels.find(key);
  return it == channels.end() ? nullptr : it->second;
}

std::expected<Args, std::string> decode_args(const Call& call, const std::vector<ArgSpec>& specs) {
  Args out;
  for (const auto& spec : specs) {
    // Tested inside the loop, so a command that declares no arguments accepts a bytes payload or
    // no arguments.
    if (call.bytes || !call.args) {
      return std::unexpected(invalid_args(
          spec.key, call.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name,
                      spec.key)));
    }
    // When the object repeats a key, the last one counts. Arguments that are not an object make
    // the key look missing.
    const json::Value* v = call.args->is_object() ? call.args->find_last(spec.key) : nullptr;
    bool optional = spec.kind == ArgKind::OptionalText || spec.kind == ArgKind::OptionalValue ||
                    spec.kind == ArgKind::OptionalNumber;
    // An optional null is left out of `values`, so getters see it as absent. A required null goes
    // on to the switch and is rejected for its type, not as a missing key.
    if (!v || (optional && v->is_null())) {
      if (optional) continue;
      return std::unexpected(
          invalid_args(spec.key, call.name, fmt::format("command {} missing required key {}", call.name, spec.key)));
    }
    std::optional<std::string> reason;
    switch (spec.kind) {
      case ArgKind::Text:
      case ArgKind::OptionalText:
        if (!v->is_string()) reason = mismatch(*v, "a string");
        break;
      case ArgKind::Boolean:
        if (!v->is_bool()) reason = mismatch(*v, "a boolean");
        break;
      case ArgKind::OptionalValue:
        break;
      case ArgKind::Integer:
        // A number must also fit: -1 is rejected with "invalid type: number -1, expected u64".
        if (!v->is_number() || !v->as_number().to_u64()) reason = mismatch(*v, "u64");
        break;
      case ArgKind::Number:
      case ArgKind::OptionalNumber:
        if (!v->is_number() || !v->as_number().to_f64()) reason = mismatch(*v, "f64");
        break;
      case ArgKind::Channel: {
        if (!v->is_string()) {
          reason = mismatch(*v, "a string");
          break;
        }
        if (!call.channel) {
          reason = "no channel";
          break;
        }
        auto ch = call.channel(spec.key);
        // The shell's own error is passed on as it is, without the "invalid args" wrapping.
        if (!ch) return std::unexpected(ch.error());
        // A channel ends up in both maps: the opened channel here, and its reference string in
        // `values` below.
        out.channels.emplace(std::string(spec.key), *ch);
        break;
      }
    }
    if (reason) return std::unexpected(invalid_args(spec.key, call.name, *reason));
    out.values.emplace(std::string(spec.key), *v);
  }
  return out;
}

std::expected<void, std::string> require_server_page(const Call& call, std::string_view name) {
  auto u = call.page_url();
  if (call.state && u && window::same_origin(call.state->origins.server, *u)) return {};
  return refuse("the calling page is not the server", name);
}

// An origin that is in the local list but equals the server's is refused, so no page passes both
// this gate and the server gate.
std::expected<void, std::string> require_local_page(const Call& call, std::string_view name) {
  auto u = call.page_url();
  if (call.state && u && window::is_listed_origin(call.state->origins.local, *u) &&
      !window::same_origin(call.state->origins.server, *u))
    return {};
  return refuse("the calling page is not a local page", name);
}

// The local check runs first and logs its own refusal, so a failed call leaves one line. The label
// needs the full "prompt-" prefix.
std::expected<void, std::string> require_prompt_window(const Call& call, std::string_view name) {
  if (auto local = require_local_page(call, name); !local) return local;
  std::string_view label = call.window ? std::string_view(call.window->label()) : std::string_view();
  if (label.starts_with("prompt-")) return {};
  return refuse("the calling window is not the prompt window", name);
}

// Needs the window label and the page address together. It logs under the tour's own target, so it
// does not go through `refuse`.
std::expected<void, std::string> require_tour_window(const Call& call, std::string_view name) {
  auto u = call.page_url();
  if (call.state && call.window && call.window->label() == "tour" && u &&
      window::is_tour_page(call.state->origins.server, *u))
    return {};
  log::warn("vornu::tour", "{} refused: the calling window is not the tour window", name);
  return std::unexpected(std::string(not_allowed));
}

std::expected<void, std::string> check_gate(const Call& call, Gate gate, std::string_view name) {
  switch (gate) {
    case Gate::ServerPage:
      return require_server_page(call, name);
    case Gate::LocalPage:
      return require_local_page(call, name);
    case Gate::PromptWindow:
      return require_prompt_window(call, name);
    case Gate::TourWindow:
      return require_tour_window(call, name);
  }
  // Reached for a value outside the enum, which is refused rather than let through.
  return std::unexpected(std::string(not_allowed));
}

// The coroutine owns `call` and `reply` but holds `command` by reference across the await, so the
// command must outlive the task.
rt::Task<void> run_command(const Command& command, Call call, std::unique_ptr<shell::Reply> reply) {
  // Starts as a rejection, so a body that throws something other than a `std::exception` still
  // leaves a result to send.
  Reply result = std::unexpected(std::string("the command failed"));
  try {
    auto args = decode_args(call, command.args);
    if (!args) {
      result = std::unexpected(std::move(args.error()));
    } else if (auto gate = check_gate(call, command.gate, command.name); !gate) {
      result = std::unexpected(std::move(gate.error()));
    } else {
      result = co_await command.body(call, *args);
    }
  } catch (const std::exception& e) {
    // The exception's text stays in the log; the page gets a general phrase.
    log::error(log_target, "{} failed: {}", command.name, e.what());
    result = std::unexpected(std::string("the command failed"));
  } catch (...) {
    log::error(log_target, "{} failed", command.name);
  }
  if (result)
    reply->resolve(std::move(*result));
  else
    reply->reject(std::move(result.error()));
}

// Members keep the order given, and repeated keys are not merged.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back({std::string(k), v});
  return json::Value(std::move(o));
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The float overload of `to_chars` gives the shortest digits that read back as the same float, so
// 0.1f becomes 0.1 without the extra digits of a double. The buffer is larger than any such text.
json::Value float_value(float v) {
  if (!std::isfinite(v)) return json::Value();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // Keeps whole values recognisable as floats: 1.0f is written as "1" and becomes "1.0", while
  // "1e+20" has an exponent and stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return json::Value(json::Number::from_lexeme(std::move(s)));
}

// Without a state or runtime the task is dropped without being handed to a runtime, and the caller
// is not told.
void spawn(const Call& call, std::string name, rt::Task<void> task) {
  if (call.state && call.state->runtime) call.state->runtime->spawn(std::move(name), std::move(task));
}

}  // namespace vornu::bridge
