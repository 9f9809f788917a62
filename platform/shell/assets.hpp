#pragma once
// The embedded pages: the table the generator writes at build time (each file one Brotli
// stream, the script hashes beside it) and the answer the shell gives for a request at the
// local origin.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::shell {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  std::span<const std::uint8_t> brotli;
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> assets;        // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-...'", table order
  std::span<const PageHashes> page_hashes;   // one per page, sorted by path
};

// The plain bytes of the file at exactly `path`, or none.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view path);
// The script hashes followed by the page's own.
std::vector<std::string> policy_hashes(const AssetTable& table, std::string_view page_path);
std::string_view content_type_for(std::string_view path);

struct AssetAnswer {
  std::string path;  // the key that answered
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
  std::string body;
};

// Answers a request path (query and fragment may be attached; they are dropped). None only
// when even "/index.html" is missing from the table.
std::optional<AssetAnswer> answer_asset(const AssetTable& table, std::string_view csp,
                                        std::string_view request_path);

// The policy with the hashes appended to its "script-src" directive.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes);

}  // namespace vornu::shell
