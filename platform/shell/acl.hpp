#pragma once
// The shell's permission data and its decision for one invoke call: manifests of permissions,
// capabilities that grant them to windows and pages, and the table resolved from both.
// Remote pages are matched by their parsed origin and a path pattern, never by a text glob
// over the whole address, so "https://host@evil.example/" is not a page of "https://host/*".
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.hpp"

namespace vornu::shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

// One manifest: its key ("__app-acl__" for the program's) and permissions by identifier.
struct Manifest {
  std::string key;
  std::map<std::string, Permission, std::less<>> permissions;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                    // the program's own pages at the local origin
  std::vector<std::string> remote_urls;  // patterns: "scheme://host[:port]/path*"
  std::vector<std::string> windows;      // labels; "*" stands for any run of characters
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // identifiers, looked up in the manifests
};

// A remote URL pattern, parsed once: an origin and a path glob.
struct RemotePattern {
  url::Origin origin;
  std::string path;  // "*" stands for any run of characters
};

struct Grant {
  bool local = false;
  std::optional<RemotePattern> remote;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

enum class AclDecision : std::uint8_t { Allowed, NotAllowed };

// Parses "https://host/*": scheme, host, optional port and a path; no user name, password,
// query or fragment, no "*" outside the path.
std::expected<RemotePattern, std::string> parse_remote_pattern(std::string_view text);
bool matches(const RemotePattern& pattern, const url::Url& page);
bool label_matches(std::string_view pattern, std::string_view label);

class Acl {
 public:
  void add_manifest(Manifest manifest);
  // Resolves the capability's permissions and merges its grants. Fails, changing nothing, on
  // an identifier no manifest holds or a malformed pattern.
  std::expected<void, std::string> add_capability(const Capability& capability);
  // Grants as resolved at build time (the generated table).
  void add_grant(std::string command, Grant grant, bool denied = false);

  // `page_is_local`: the page is at the local origin.
  AclDecision decide(std::string_view command, std::string_view window_label, const url::Url& page,
                     bool page_is_local) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }
  const std::vector<Manifest>& manifests() const { return manifests_; }

 private:
  std::vector<Manifest> manifests_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

// The program's manifest from its command names: "allow-" and "deny-" of each, "_" as "-".
Manifest app_manifest(const std::vector<std::string>& commands);
std::string permission_word(std::string_view command);  // "local_prompt" -> "local-prompt"

}  // namespace vornu::shell
