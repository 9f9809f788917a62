#pragma once
// Caption events as the page receives them: partial texts, committed lines and state changes
// of one side of one recording, numbered by one counter for the whole program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/track.hpp"

namespace vornu::captions {

enum class CaptionState : std::uint8_t { Connecting = 0, Live = 1, Reconnecting = 2, Unavailable = 3, Off = 4, Mock = 5 };

// "connecting", "live", …: what the page reads.
std::string_view caption_state_wire(CaptionState s);
// "Connecting", "Live", …: what the log shows.
std::string_view caption_state_log(CaptionState s);

struct CaptionEvent {
  enum class Kind : std::uint8_t { Partial, Committed, State };
  Kind kind = Kind::Partial;
  Track side = Track::Ours;
  std::string session_id;
  std::uint64_t seq = 0;
  std::string text;                     // partial, committed
  double start_sec = 0.0;               // committed
  double end_sec = 0.0;                 // committed
  std::optional<std::string> language;  // committed
  std::optional<std::string> speaker;   // committed
  CaptionState state = CaptionState::Connecting;  // state
  std::optional<std::string> message;             // state
  bool operator==(const CaptionEvent&) const = default;
};

// One compact JSON object, `type` first, absent optional keys left out.
void write_caption_event(const CaptionEvent& event, std::string& out);
std::string write_caption_event(const CaptionEvent& event);

}  // namespace vornu::captions
