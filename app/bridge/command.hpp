#pragma once
// The frame every page command runs in: its named arguments taken from the call's JSON
// object, the check of the calling page or window, and the one reply.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/state.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::bridge {

inline constexpr std::string_view log_target = "vornu::bridge";
inline constexpr std::string_view not_allowed = "not allowed from this page";

// A command's result: its JSON value, or a rejection text.
using Reply = std::expected<json::Value, std::string>;

// The kinds of named arguments.
enum class ArgKind : std::uint8_t {
  Text,          // a JSON string, required
  OptionalText,  // a JSON string; missing or null is none
  Boolean,       // required
  OptionalValue, // any JSON value; missing or null is none
  Integer,       // a non-negative JSON integer (unsigned 64-bit), required
  Number,        // a JSON number, required
  OptionalNumber, // a JSON number; missing or null is none
  Channel,       // the page's channel reference, required
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments after decoding: each present one, checked against its kind.
class Args {
 public:
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<json::Value> value(std::string_view key) const;
  std::uint64_t integer(std::string_view key) const;
  double number(std::string_view key) const;
  std::shared_ptr<shell::Channel> channel(std::string_view key) const;

  std::map<std::string, json::Value, std::less<>> values;
  std::map<std::string, std::shared_ptr<shell::Channel>, std::less<>> channels;
};

// Which page or window a command accepts.
enum class Gate : std::uint8_t { ServerPage, LocalPage, PromptWindow, TourWindow };

// One admitted call, as a command's task sees it.
struct Call {
  shell::App app;
  std::shared_ptr<shell::Window> window;
  std::string name;
  std::optional<json::Value> args;
  std::optional<std::string> bytes;
  std::function<shell::Result<std::shared_ptr<shell::Channel>>(std::string_view)> channel;
  std::shared_ptr<state::AppState> state;
  // The calling page's address at the moment it is read; none when it cannot be.
  std::optional<url::Url> page_url() const;
};

using Body = std::function<rt::Task<Reply>(Call&, const Args&)>;

struct Command {
  std::string_view name;
  Gate gate;
  std::vector<ArgSpec> args;
  Body body;
};

// Takes the arguments in order; the first that fails gives the rejection
// "invalid args `{}` for command `{}`: {}".
std::expected<Args, std::string> decode_args(const Call& call, const std::vector<ArgSpec>& specs);

// The three gates and the tour window's check; each logs its own refusal line.
std::expected<void, std::string> require_server_page(const Call& call, std::string_view name);
std::expected<void, std::string> require_local_page(const Call& call, std::string_view name);
std::expected<void, std::string> require_prompt_window(const Call& call, std::string_view name);
std::expected<void, std::string> require_tour_window(const Call& call, std::string_view name);
std::expected<void, std::string> check_gate(const Call& call, Gate gate, std::string_view name);

// Decodes, checks the gate, runs the body, replies once, whatever the body throws.
rt::Task<void> run_command(const Command& command, Call call, std::unique_ptr<shell::Reply> reply);

// Replies.
inline Reply null_reply() { return json::Value(); }
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);
// A string or null.
json::Value text_or_null(const std::optional<std::string>& text);
// A 32-bit float in its shortest exact form; null when not finite.
json::Value float_value(float v);

// Starts a fire-and-forget task on the application's runtime.
void spawn(const Call& call, std::string name, rt::Task<void> task);

}  // namespace vornu::bridge
