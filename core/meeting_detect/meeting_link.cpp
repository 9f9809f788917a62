/*
 * Recognises join links of four meeting services and turns some of them into addresses for the
 * services' own applications. A text must first pass as a plain https URL; then its host picks the
 * service and its path alone decides, with no other service tried after a host match. The native
 * form is built from a second parse of the link's own address, so a MeetingLink put together
 * elsewhere meets the same checks. The command helpers are separate: they expand a handler's
 * command, cut out its executable and look for it on disk.
 */
#include "core/meeting_detect/meeting_link.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/text.hpp"
#include "core/system/environment_variable.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu {
namespace {

constexpr std::array<std::string_view, 4> zoom_domains = {"zoom.us", "zoom.com", "zoomgov.com", "zoomgov.us"};
constexpr std::array<std::string_view, 5> teams_hosts = {"teams.live.com", "teams.microsoft.com",
                                                         "teams.cloud.microsoft", "gov.teams.microsoft.us",
                                                         "dod.teams.microsoft.us"};
constexpr std::string_view meet_host = "meet.google.com";
constexpr std::string_view webex_domain = "webex.com";

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// input; command_executable relies on that.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Capitals fail here, so callers pass text that has already been through lower.
bool label_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Looks at the first n characters only; whatever follows them is the caller's concern.
bool letters(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] < 'a' || s[i] > 'z') return false;
  return true;
}

// The domain itself, or exactly one label of [a-z0-9_-] in front of it.
bool on_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // With "zoom.us", "us02web.zoom.us" leaves the head "us02web." and passes; "myzoom.us" leaves
  // "my" without a dot, and "a.b.zoom.us" leaves a label with a dot in it, so both fail.
  if (host.size() <= domain.size() + 1 || !host.ends_with(domain)) return false;
  auto head = host.substr(0, host.size() - domain.size());
  if (!head.ends_with('.')) return false;
  return label_chars(head.substr(0, head.size() - 1));
}

std::string_view strip_slashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  return p;
}

// Keeps empty pieces: "/j/1" gives "", "j", "1", and an empty text gives one empty piece. The
// pieces are views, valid only as long as the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::utf8_decode(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Works byte by byte, so a two-byte character becomes two escapes and a blank becomes "%20". The
// unsigned loop variable keeps c >> 4 within the table for bytes above 127.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<MeetingLink> parse_meeting_link(std::string_view text) {
  if (text.empty() || text.size() > 2000) return std::nullopt;
  auto u = url::Url::parse(text);
  if (!u || u->scheme() != "https" || !u->username().empty() || !u->password().empty() || u->port() || !u->has_host())
    return std::nullopt;
  // An explicit default port too: the parser drops ":443", the text still shows it.
  const auto host = lower(u->host());
  if (host.empty()) return std::nullopt;
  {
    auto rest = text.substr(text.find("//") + 2);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.find(':') != std::string_view::npos) return std::nullopt;
  }
  const auto path = lower(u->path());
  // The tests below read the path literally, so a path with an encoded dot is refused outright;
  // lower has already folded "%2E" into this spelling.
  if (path.find("%2e") != std::string::npos) return std::nullopt;
  for (auto d : zoom_domains) {
    if (!on_domain(host, d)) continue;
    // Something must follow the prefix, so "/j/" fails and "/j/1" passes. Whether it is a real
    // meeting number is checked only in native_meeting_link.
    for (std::string_view prefix : {"/j/", "/my/", "/w/", "/wc/join/"})
      if (path.starts_with(prefix) && path.size() > prefix.size()) return MeetingLink{*u, JoinService::Zoom};
    return std::nullopt;
  }
  for (auto h : teams_hosts) {
    if (host != h) continue;
    // The prefixes are 15 and 6 characters long, so each size asks for at least one character
    // more.
    if ((path.starts_with("/l/meetup-join/") && path.size() >= 16) || (path.starts_with("/meet/") && path.size() >= 7))
      return MeetingLink{*u, JoinService::Teams};
    return std::nullopt;
  }
  if (host == meet_host) {
    auto code = strip_slashes(path);
    // Expects the shape "abc-defg-hij": dashes at 3 and 8, twelve characters in all. Text after
    // the twelfth is accepted.
    if (path.size() >= 12 && letters(code, 3) && code.size() >= 12 && code[3] == '-' && letters(code.substr(4), 4) &&
        code[8] == '-' && letters(code.substr(9), 3))
      return MeetingLink{*u, JoinService::Meet};
    return std::nullopt;
  }
  auto labels = split(host, '.');
  // The bare domain has two labels and fails. Unlike on_domain, this allows several labels in
  // front, and the loop below checks each one except the last two.
  if (labels.size() <= 2 || host.size() <= webex_domain.size() || !host.ends_with(std::string(".") + std::string(webex_domain)))
    return std::nullopt;
  for (std::size_t i = 0; i + 2 < labels.size(); ++i)
    if (!label_chars(labels[i])) return std::nullopt;
  if (path.size() > 6 && (path.starts_with("/meet/") || path.starts_with("/join/"))) return MeetingLink{*u, JoinService::Webex};
  if (path.size() > 20 && path.starts_with("/wbxmjs/joinservice/")) return MeetingLink{*u, JoinService::Webex};
  // The remaining form has one site label and then the script, as in "/acme/j.php".
  auto segments = split(strip_slashes(path), '/');
  if (segments.size() >= 2 && label_chars(segments[0]) && segments[1] == "j.php") return MeetingLink{*u, JoinService::Webex};
  return std::nullopt;
}

std::string normalise_meeting_number(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '-') out.push_back(c);
  return out;
}

std::optional<NativeMeetingLink> native_meeting_link(const MeetingLink& link) {
  auto again = parse_meeting_link(link.address.href());
  if (!again) return std::nullopt;
  const auto& u = again->address;
  std::vector<std::pair<std::string, std::string>> query;
  if (u.query())
    for (auto piece : split(*u.query(), '&')) {
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      auto key = piece.substr(0, eq);
      // Keys are compared undecoded, so an escaped one such as "%70wd" could hide a known name;
      // the whole link is refused instead.
      if (key.find('%') != std::string_view::npos) return std::nullopt;
      query.emplace_back(lower(key), eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
    }
  const auto host = lower(u.host());
  const auto path = u.path();
  // Only the first two entries of zoom_domains have a native form, so the order of that array
  // matters here, as does that of teams_hosts below.
  if (on_domain(host, zoom_domains[0]) || on_domain(host, zoom_domains[1])) {
    auto parts = split(path, '/');  // "", "j", number[, ""]
    if (parts.size() < 3 || parts.size() > 4 || !parts[0].empty() || lower(parts[1]) != "j") return std::nullopt;
    if (parts.size() == 4 && !parts[3].empty()) return std::nullopt;
    // Decoding comes before the blanks are removed: "123%20456%20789" becomes "123 456 789" and
    // then "123456789", nine digits and just long enough.
    auto decoded = url::percent_decode(parts[2]);
    if (!valid_utf8(decoded)) return std::nullopt;
    auto number = normalise_meeting_number(decoded);
    if (number.size() < 9 || number.size() > 13) return std::nullopt;
    for (char c : number)
      if (c < '0' || c > '9') return std::nullopt;
    std::optional<std::string> kept[3];
    constexpr std::string_view names[3] = {"pwd", "tk", "uname"};
    // An unknown key refuses the link rather than being dropped silently; only "omn" and "from"
    // may be lost.
    for (const auto& [k, v] : query) {
      if (k == "omn" || k == "from") continue;
      int at = -1;
      for (int i = 0; i < 3; ++i)
        if (k == names[i]) at = i;
      if (at < 0) return std::nullopt;
      // The first occurrence wins, even an empty one: "pwd=&pwd=x" keeps the empty value, which is
      // then left out of the address.
      if (kept[at]) continue;
      auto value = url::percent_decode(v);
      if (!valid_utf8(value)) return std::nullopt;
      kept[at] = std::move(value);
    }
    std::string address = "zoommtg://" + host + "/join?action=join&confno=" + number;
    for (int i = 0; i < 3; ++i) {
      if (!kept[i] || kept[i]->empty()) continue;
      if (text::utf8_length(*kept[i]) > 256) return std::nullopt;
      address += "&" + std::string(names[i]) + "=" + percent_encode(*kept[i]);
    }
    if (!url::Url::parse(address)) return std::nullopt;
    return NativeMeetingLink{"zoommtg", address};
  }
  if (host == teams_hosts[1] || host == teams_hosts[2]) {
    const auto lp = lower(path);
    if (!lp.starts_with("/l/meetup-join/")) return std::nullopt;
    // The path goes into the new address as it stands, so encoded slashes, backslashes and dots
    // are refused, not decoded.
    for (std::string_view bad : {"%2f", "%5c", "%2e"})
      if (lp.find(bad) != std::string::npos) return std::nullopt;
    for (const auto& [k, v] : query)
      if (k != "context") return std::nullopt;
    // Uses path and not lp, since the letter case has to survive.
    std::string address = "msteams:" + path;
    if (u.query()) address += "?" + *u.query();
    if (!url::Url::parse(address)) return std::nullopt;
    return NativeMeetingLink{"msteams", address};
  }
  return std::nullopt;
}

std::string command_executable(std::string_view command) {
  if (command.starts_with('"')) {
    // Without a closing quote, all the text after the opening one is taken.
    auto close = command.find('"', 1);
    return std::string(command.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto l = lower(command);
  // Lets an unquoted path contain blanks: "C:\Program Files\App\app.exe %1" gives everything up to
  // and including the first ".exe".
  if (auto exe = l.find(".exe"); exe != std::string::npos) return std::string(command.substr(0, exe + 4));
  auto space = command.find_first_of(" \t");
  return std::string(command.substr(0, space));
}

// Inserted values are not scanned again. In "100% %TEMP%" the first two signs enclose a blank,
// which is no set variable, so one "%" is kept and the scan resumes right after it; the second
// sign then opens TEMP.
std::string expand_environment_variables(std::string_view text,
                                         const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const auto close = text.find('%', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      if (auto value = lookup(text.substr(open + 1, close - open - 1))) {
        out += *value;
        i = close + 1;
        continue;
      }
    }
    // Not a variable: the "%" stays, and the next one may open a name.
    out += '%';
    i = open + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool command_program_exists(std::string_view command) {
  const auto expanded = expand_environment_variables(
      command, [](std::string_view name) { return system::environment_variable(name); });
  const auto exe = command_executable(text::trim(expanded));
  if (exe.empty()) return false;
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  // A profile folder's name need not fit the ANSI code page: the path is made from UTF-8.
  return std::filesystem::is_regular_file(system::path_from_utf8(exe), ec);
}

std::string_view join_service_name(JoinService service) {
  switch (service) {
    case JoinService::Zoom: return "Zoom";
    case JoinService::Meet: return "Meet";
    case JoinService::Teams: return "Teams";
    case JoinService::Webex: return "Webex";
  }
  // Reached only by a value outside the enumerators.
  return "Zoom";
}

std::string_view join_service_glyph(JoinService service) {
  switch (service) {
    case JoinService::Zoom: return "zoom";
    case JoinService::Meet: return "meet";
    case JoinService::Teams: return "teams";
    case JoinService::Webex: return "webex";
  }
  return "zoom";
}

}  // namespace vornu
