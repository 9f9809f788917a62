/*
 * Decides whether a command may be called from a given window and page. Capabilities are turned
 * into grants, each for local pages or for one remote pattern, and filed per command in an allowed
 * and a denied table. A decision then needs only these tables, not the manifests. Window labels
 * and page paths go through the same wildcard matcher, while origins are compared part by part for
 * equality.
 */
#include "platform/shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vornu::shell {

namespace {

// "*" matches any run of characters, everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
  // Each "*" first matches nothing and grows by one character whenever the rest fails; only the
  // latest "*" is retried. For "/a*c" against "/abcc", "*" takes "b", "c" matches but text is left
  // over, so "*" takes "bc" and the last "c" completes the match.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const Permission* find_permission(const std::vector<Manifest>& manifests, std::string_view id) {
  // "manifest:permission" names a permission of another manifest.
  std::string_view key = "__app-acl__";
  std::string_view name = id;
  // Splits at the first colon; an identifier without one is looked up in the program's own
  // manifest.
  if (auto colon = id.find(':'); colon != std::string_view::npos) {
    key = id.substr(0, colon);
    name = id.substr(colon + 1);
  }
  for (const auto& m : manifests) {
    if (m.key != key) continue;
    if (auto it = m.permissions.find(name); it != m.permissions.end()) return &it->second;
  }
  return nullptr;
}

bool grant_matches(const Grant& g, std::string_view label, const url::Url& page, bool local) {
  // Local and remote never mix: a local grant does not cover a remote page, nor a remote grant a
  // local one.
  if (g.local) {
    if (!local) return false;
  } else {
    if (local || !g.remote || !matches(*g.remote, page)) return false;
  }
  // Webview labels count only when no window labels are given. With both lists empty the grant
  // matches nothing.
  const auto& labels = g.windows.empty() ? g.webviews : g.windows;
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& p) { return label_matches(p, label); });
}

}  // namespace

std::expected<RemotePattern, std::string> parse_remote_pattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid remote URL pattern {}: {}", text, why));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  auto path_at = text.find('/', sep + 3);
  std::string_view authority = text.substr(sep + 3, path_at == std::string_view::npos ? text.npos : path_at - sep - 3);
  std::string_view path = path_at == std::string_view::npos ? std::string_view("/") : text.substr(path_at);
  if (authority.empty()) return bad("no host");
  // Origins are compared for equality, so a "*" in the host could not work as a wildcard.
  if (authority.find_first_of("*@\\?#") != std::string_view::npos) return bad("the host must be written out");
  if (path.find_first_of("?#") != std::string_view::npos) return bad("no query or fragment");
  auto parsed = url::Url::parse(fmt::format("{}://{}/", text.substr(0, sep), authority));
  if (!parsed) return bad(parsed.error().text);
  auto origin = parsed->origin();
  if (origin.opaque || !parsed->has_host() || parsed->host().empty()) return bad("no origin");
  if (!parsed->username().empty() || !parsed->password().empty()) return bad("no user name");
  return RemotePattern{std::move(origin), std::string(path)};
}

bool matches(const RemotePattern& pattern, const url::Url& page) {
  auto o = page.origin();
  // An opaque origin has no scheme, host and port to compare, so such a page matches no pattern.
  if (o.opaque) return false;
  if (o.scheme != pattern.origin.scheme || o.host != pattern.origin.host || o.port != pattern.origin.port) return false;
  return glob(pattern.path, page.path());
}

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

// Manifests must be added before the capabilities that name their permissions, because
// add_capability looks them up at once.
void Acl::add_manifest(Manifest manifest) { manifests_.push_back(std::move(manifest)); }

std::expected<void, std::string> Acl::add_capability(const Capability& cap) {
  std::vector<Grant> grants;
  if (cap.local) grants.push_back(Grant{true, std::nullopt, cap.windows, cap.webviews});
  for (const auto& text : cap.remote_urls) {
    auto pattern = parse_remote_pattern(text);
    if (!pattern) return std::unexpected(pattern.error());
    grants.push_back(Grant{false, std::move(*pattern), cap.windows, cap.webviews});
  }
  // All identifiers are resolved before either table is touched, which is what lets a failure
  // change nothing. The pointers lead into manifests_, so nothing may be added to it before the
  // merge below is done.
  std::vector<const Permission*> perms;
  for (const auto& id : cap.permissions) {
    const Permission* p = find_permission(manifests_, id);
    if (!p) return std::unexpected(fmt::format("Permission {} not found, expected one of the manifests' permissions", id));
    perms.push_back(p);
  }
  for (const Permission* p : perms) {
    for (const auto& c : p->allow)
      for (const auto& g : grants) allowed_[c].push_back(g);
    for (const auto& c : p->deny)
      for (const auto& g : grants) denied_[c].push_back(g);
  }
  return {};
}

void Acl::add_grant(std::string command, Grant grant, bool denied) {
  (denied ? denied_ : allowed_)[std::move(command)].push_back(std::move(grant));
}

AclDecision Acl::decide(std::string_view command, std::string_view label, const url::Url& page, bool local) const {
  // Denials are checked first, so one matching denial beats any number of matching grants. A
  // command found in neither table is refused.
  if (auto d = denied_.find(command); d != denied_.end())
    for (const auto& g : d->second)
      if (grant_matches(g, label, page, local)) return AclDecision::NotAllowed;
  if (auto a = allowed_.find(command); a != allowed_.end())
    for (const auto& g : a->second)
      if (grant_matches(g, label, page, local)) return AclDecision::Allowed;
  return AclDecision::NotAllowed;
}

std::string permission_word(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Manifest app_manifest(const std::vector<std::string>& commands) {
  Manifest m{"__app-acl__", {}};
  for (const auto& c : commands) {
    auto word = permission_word(c);
    // Only the identifier gets dashes. The command keeps its underscores, since decide() looks it
    // up as written: "allow-local-prompt" allows "local_prompt".
    m.permissions["allow-" + word] = Permission{"allow-" + word, {c}, {}};
    m.permissions["deny-" + word] = Permission{"deny-" + word, {}, {c}};
  }
  return m;
}

}  // namespace vornu::shell
