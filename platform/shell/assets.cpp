/*
 * Answers requests for the program's pages from a table of brotli-compressed files. The request is
 * cut down to a decoded path, a few candidate names are tried in turn, and the first one in the
 * table is unpacked. HTML answers also carry the content security policy, with the script hashes
 * for that page worked in. Lookup is a binary search, so the table must be sorted by path.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "core/base/text.hpp"

namespace vornu::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding, then UTF-8 with every invalid sequence as U+FFFD.
std::string decode_path(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it stays as it is: "a%20b" becomes "a b", but "a%zz" is
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  if (text::utf8_valid(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto ch = text::utf8_decode(bytes, i);
    text::append_utf8(out, ch.valid ? ch.cp : U'\uFFFD');
    i += ch.len;
  }
  return out;
}

const AssetEntry* find(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different path,
  // hence the comparison.
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> load_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* e = find(table, path);
  if (!e) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = e->brotli.size();
  const std::uint8_t* next_in = e->brotli.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[16384];
  // The decoder has the whole input from the start, so a further round is needed only when the
  // 16384-byte buffer filled up. A request for more input means the data is cut short; it ends the
  // loop and counts as a failure.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  // Freed before the result is checked, so the failing return does not leak the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Hashes for all pages come first, then those of this page, whose path must equal the table key,
// leading "/" and ".html" included.
std::vector<std::string> policy_hashes(const AssetTable& table, std::string_view page_path) {
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& p : table.page_hashes)
    if (p.path == page_path) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

// Matching is case-sensitive: ".HTML" falls through to the general binary type.
std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

// Copies the policy directive by directive and adds the hashes to the first script-src. They go in
// as given, so they must bring their own quotes: "script-src 'self'" with 'sha256-x' becomes
// "script-src 'self' 'sha256-x'".
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::string out;
  std::size_t pos = 0;
  bool done = false;
  while (pos <= csp.size()) {
    auto end = csp.find(';', pos);
    std::string_view dir = csp.substr(pos, end == std::string_view::npos ? csp.npos : end - pos);
    out += dir;
    auto name_at = dir.find_first_not_of(' ');
    // "script-src" is 10 characters long; requiring a space or the end after it keeps
    // "script-src-elem" from being taken for it.
    if (!done && name_at != std::string_view::npos && dir.substr(name_at).starts_with("script-src") &&
        (dir.size() == name_at + 10 || dir[name_at + 10] == ' ')) {
      for (const auto& h : hashes) out += " " + h;
      done = true;
    }
    if (end == std::string_view::npos) break;
    out += ';';
    pos = end + 1;
  }
  // Without a script-src the hashes need a directive of their own, and 'self' is added so that
  // scripts from the page's own origin still load.
  if (!done && !hashes.empty()) {
    out += "; script-src 'self'";
    for (const auto& h : hashes) out += " " + h;
  }
  return out;
}

std::optional<AssetAnswer> answer_asset(const AssetTable& table, std::string_view csp, std::string_view request) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name instead of starting a
  // query.
  std::string_view path = request.substr(0, request.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = decode_path(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  // "/docs/?x=1" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an
  // unknown path gets the start page.
  for (std::string key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (!find(table, key)) continue;
    auto body = load_asset(table, key);
    // A file that is found but cannot be unpacked ends the search; later candidates are not tried
    // in its place.
    if (!body) return std::nullopt;
    AssetAnswer a;
    a.content_type = std::string(content_type_for(key));
    if (ends_with(key, ".html")) a.content_security_policy = policy_with_hashes(csp, policy_hashes(table, key));
    // Moved last, because the content type and the policy above are worked out from the key.
    a.path = std::move(key);
    a.body = std::move(*body);
    return a;
  }
  return std::nullopt;
}

}  // namespace vornu::shell
