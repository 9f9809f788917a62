#include "core/meeting_detect/meeting_link.hpp"

#include <array>
#include <string>
#include <vector>

namespace vornu {
namespace {

// Zoom's two commercial domains, then its two government-cloud domains.
constexpr std::array<std::string_view, 4> zoom_domains = {"zoom.us", "zoom.com", "zoomgov.com", "zoomgov.us"};
// Consumer, business, cloud, and the two United States government hosts.
constexpr std::array<std::string_view, 5> teams_hosts = {"teams.live.com", "teams.microsoft.com",
                                                         "teams.cloud.microsoft", "gov.teams.microsoft.us",
                                                         "dod.teams.microsoft.us"};
constexpr std::string_view meet_host = "meet.google.com";
constexpr std::string_view webex_domain = "webex.com";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_label(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

bool letters(std::string_view s) {
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

std::string_view without_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool zoom_host(std::string_view host) {
  for (auto d : zoom_domains) {
    if (host == d) return true;
    if (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.' &&
        is_label(host.substr(0, host.size() - d.size() - 1)))
      return true;
  }
  return false;
}

bool zoom_path(std::string_view path) {
  for (std::string_view prefix : {"/j/", "/my/", "/w/", "/wc/join/"})
    if (path.starts_with(prefix) && path.size() > prefix.size()) return true;
  return false;
}

bool meet_path(std::string_view path) {
  if (path.size() < 12) return false;
  auto p = without_leading_slashes(path);
  return p.size() >= 12 && letters(p.substr(0, 3)) && p[3] == '-' && letters(p.substr(4, 4)) && p[8] == '-' &&
         letters(p.substr(9, 3));
}

bool webex_link(std::string_view host, std::string_view path) {
  auto labels = split(host, '.');
  if (labels.size() <= 2) return false;
  if (std::string(labels[labels.size() - 2]) + "." + std::string(labels.back()) != webex_domain) return false;
  for (std::size_t i = 0; i + 2 < labels.size(); ++i)
    if (!is_label(labels[i])) return false;
  if (path.size() > 6 && (path.starts_with("/meet/") || path.starts_with("/join/"))) return true;
  if (path.size() > 20 && path.starts_with("/wbxmjs/joinservice/")) return true;
  auto segments = split(without_leading_slashes(path), '/');
  return segments.size() >= 2 && is_label(segments[0]) && segments[1] == "j.php";
}

// The authority as written, so that an explicit port (even the default one) is seen.
bool has_user_or_port(std::string_view text) {
  auto start = text.find("://");
  if (start == std::string_view::npos) return true;
  auto authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  return authority.find_first_of("@:") != std::string_view::npos;
}

}  // namespace

std::optional<MeetingLink> parse_meeting_link(std::string_view text) {
  if (text.empty() || text.size() > 2000) return std::nullopt;
  auto parsed = url::Url::parse(text);
  if (!parsed || parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->port() || !parsed->has_host() || has_user_or_port(text))
    return std::nullopt;
  auto host = ascii_lower(parsed->host());
  auto path = ascii_lower(parsed->path());
  if (host.empty() || path.find("%2e") != std::string::npos) return std::nullopt;
  if (zoom_host(host)) {
    if (!zoom_path(path)) return std::nullopt;
    return MeetingLink{*parsed, JoinService::Zoom};
  }
  for (auto t : teams_hosts)
    if (host == t) {
      if ((path.starts_with("/l/meetup-join/") && path.size() >= 16) || (path.starts_with("/meet/") && path.size() >= 7))
        return MeetingLink{*parsed, JoinService::Teams};
      return std::nullopt;
    }
  if (host == meet_host) {
    if (!meet_path(path)) return std::nullopt;
    return MeetingLink{*parsed, JoinService::Meet};
  }
  if (!webex_link(host, path)) return std::nullopt;
  return MeetingLink{*parsed, JoinService::Webex};
}

std::string_view join_service_name(JoinService service) {
  switch (service) {
    case JoinService::Zoom: return "Zoom";
    case JoinService::Meet: return "Meet";
    case JoinService::Teams: return "Teams";
    case JoinService::Webex: return "Webex";
  }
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
