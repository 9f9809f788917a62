#pragma once
// What a second start hands to the running instance, and the one-line JSON message that carries
// it, the same over the headless socket and the Windows pipe:
// {"id":"<attempt id>","args":["…"],"cwd":"…"}, then a newline.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::platform {

struct HandOver {
  std::vector<std::string> args;  // UTF-8
  std::filesystem::path cwd;
};

struct SingleInstanceTimes {
  // A peer's whole message, counted from its connection.
  std::chrono::milliseconds message_limit{2000};
  // A second start's wait for the answer to one attempt; it then tries again.
  std::chrono::milliseconds reply_wait{5000};
  // A second start's attempts together, before it gives up.
  std::chrono::milliseconds give_up{30000};
};

// The longest attempt id a running instance accepts.
inline constexpr std::size_t hand_over_max_id_length = 64;

// Invalid UTF-8 in an argument or the folder becomes U+FFFD: the message is always valid JSON.
std::string hand_over_message(const HandOver& self, const std::string& id);

struct ReceivedHandOver {
  HandOver hand_over;
  std::string id;  // empty when the sender gave none
};

// None for anything but the message above. An older program sends no "id"; its attempts are
// not told apart.
std::optional<ReceivedHandOver> read_hand_over_message(std::string_view text);

}  // namespace vornu::platform
