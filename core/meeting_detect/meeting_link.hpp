#pragma once
// Join addresses of calendar meetings: only real Zoom, Teams, Webex and Google Meet join links
// pass, and Zoom's and Teams' have a form their own applications open.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// Without blanks and "-".
std::string normalise_meeting_number(std::string_view text);

// The address of the meeting application itself ("zoommtg://…", "msteams:…") and its
// protocol name; none when the link has no such form.
struct NativeMeetingLink {
  std::string protocol;  // "zoommtg" or "msteams"
  std::string address;
};
std::optional<NativeMeetingLink> native_meeting_link(const MeetingLink& link);

// A command text with its environment variables put in, as Windows expands them: "%NAME%"
// becomes the variable's value; a name that is not set, and a lone "%", stay as they are.
std::string expand_environment_variables(std::string_view text,
                                         const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The executable named by a protocol's open command: the quoted part, else up to ".exe", else
// the first word; the text already expanded and trimmed.
std::string command_executable(std::string_view command);

// Whether the executable of `command` (expanded with the process's environment, then trimmed; a
// UTF-8 path) names an existing file: a handler whose program was removed cannot open its links.
bool command_program_exists(std::string_view command);

}  // namespace vornu
