#pragma once
// Join addresses of calendar meetings that have the shape of a real Zoom, Teams, Google Meet or
// Webex join link: the only ones the program shows and opens.
#include <optional>
#include <string_view>

#include "core/url/url.hpp"

namespace vornu {

enum class JoinService : std::uint8_t { Zoom, Meet, Teams, Webex };

struct MeetingLink {
  url::Url address;  // in the letter case of the input
  JoinService service = JoinService::Zoom;
};

// None for any text that is not such a link (1 to 2000 bytes, https, no user, no explicit port).
std::optional<MeetingLink> parse_meeting_link(std::string_view text);

// "Zoom", "Meet", "Teams", "Webex": the same in every language.
std::string_view join_service_name(JoinService service);
// "zoom", "meet", "teams", "webex".
std::string_view join_service_glyph(JoinService service);

}  // namespace vornu
