/*
 * Parses, edits and prints URLs on top of one byte-wise state machine that follows the URL
 * standard. Text enters through Parser::run, which cleans it and fills a Url; host text branches
 * off to parse_host, which tells IPv6, IPv4, domain and opaque hosts apart. The parts are stored
 * already percent-encoded, so href, path and request_target only join them together, and for the
 * same reason the setters must encode what they are given. Origins are computed from the stored
 * parts, and join_same_origin uses them to keep a resolved reference on its base's server.
 */
#include "core/url/url.hpp"

#include <fmt/format.h>

#include <unicode/uidna.h>

#include <array>
#include <charconv>

#include "core/base/text.hpp"

namespace vornu::url {

namespace {

// Lies outside 0 to 255, so the end of the input cannot be mistaken for a real byte, not even NUL.
// The character tests take int so that they can be handed this value and answer false.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful for a byte that passed is_hex; 'b' gives 11. Callers test first.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets, each a superset of the one before.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

// Every byte above 0x7E is encoded whatever the set, so the output is plain ASCII. '%' belongs to
// no set but Form, so escapes already in the input pass through unchanged instead of becoming
// "%25".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Form:
      return !(is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_');
  }
  return true;
}

// Works on single bytes, so a multi-byte UTF-8 character becomes one escape per byte: 0xC3 0xA9
// gives "%C3%A9".
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) encode_into(out, c, set);
  return out;
}

// Compares exactly, so the scheme must already be lower-case, as the Scheme state leaves it. Being
// special makes a backslash count as a slash, sends the host through domain processing and, except
// for file, makes an empty host an error.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The letter must stand alone as a segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
// The dot tests run on segments that are already encoded. Since '%' is left alone by that step, an
// escaped dot is still spelled "%2e" here and has to be recognised, or "%2e%2e" would be kept as
// an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// ---- hosts ------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding and mapping, so a '%' found here is a literal one and is refused
// as well.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes the address without its brackets and returns it normalised with them; nullopt means
// malformed. `piece` is the index of the next 16-bit group to fill, and `compress` is the index
// just after the "::", or -1 while none was seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // All eight groups are filled but text remains. This check also keeps the writes to `a` inside
    // the array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read belong to a dotted IPv4 tail, not to a hex group, so step back over
    // them and read them again as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      // The tail fills two groups, so it can start at group 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // v4 stays -1 until the first digit, which tells "no digit yet" from a real 0. A 0
          // followed by another digit is refused, so "01" is not accepted as 1.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one group: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. The index
        // therefore moves on only after the second and the fourth part.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:" fails, while "1::" goes on to the
      // compression branch.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after "::" to the end and leaves zeros in the gap. For "::1", compress
  // is 1 and piece is 2, so one swap exchanges a[7] with a[1] and the 1 ends up last. Without
  // "::", all eight groups must have been given.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // best_len starts at 1, so a lone zero group is never compressed, and the strict comparison
  // below keeps the first of two equally long runs.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier group its own ':' is already written, so one more completes the "::";
      // only at the very start are both needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal. Values beyond 2^32 saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number. A bare "0x" is different: it passes here and
  // counts as 0 once its prefix is removed.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch))
      d = hex_value(ch);
    else if (is_digit(ch) && (ch - '0') < radix)
      d = ch - '0';
    else
      return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Capping at 2^40 keeps the next multiplication far from overflowing 64 bits, however many
    // digits follow, and still lies above every limit parse_ipv4 compares with.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Returns at least one part, an empty one for empty input, so callers may use back() unchecked.
// The parts are views into `s` and live only as long as its bytes do.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decides whether a host must be read as IPv4, by its last label and ignoring one trailing dot. A
// label of digits alone counts even if it is no valid number: "a.09" is sent to parse_ipv4 and
// refused there, rather than kept as a domain name.
bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError{"invalid IPv4 address"});
  std::vector<std::uint64_t> nums;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError{"invalid IPv4 address"});
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::unexpected(UrlError{"invalid IPv4 address"});
  // The last part fills all bytes the earlier ones leave over, so its limit depends on the count:
  // 2^32 for one part, 2^24 for two, 2^8 for four. "127.1" is 1 + (127 << 24), which prints as
  // 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::unexpected(UrlError{"invalid IPv4 address"});
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The UTS 46 processing of the URL standard's domain to ASCII: no hyphen or DNS length checks
// and no STD3 rules, but joiner and bidi checks and non-transitional mapping. The ICU object is
// immutable and shared by every thread.
const UIDNA* uts46() {
  // Opened once on first use, with the initialisation guarded by the language, and not closed
  // afterwards. A failed open is remembered as null, and domain_to_ascii then refuses every name
  // that needs it.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// What the options above leave unchecked: CheckHyphens and VerifyDnsLength are off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Labels starting with "xn--" go through ICU although they are ASCII, because their encoded
// content has to be validated. The prefix is matched in either case.
bool needs_uts46(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return true;
  for (auto label : split(domain, '.'))
    if (label.size() >= 4 && ieq(label.substr(0, 4), "xn--")) return true;
  return false;
}

// Domain to ASCII. An ASCII domain without "xn--" labels is only lower-cased, which is what
// UTS 46 would make of it.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!needs_uts46(domain)) {
    out = text::ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return std::unexpected(UrlError{"invalid international domain name"});
    out.resize(domain.size() * 4 + 16);
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      // Invalid UTF-8 reads as U+FFFD, which UTS 46 disallows.
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
      // On overflow ICU returns the length it needs, so the second try fits. The status and the
      // info are set up afresh in each round, since ICU does nothing when handed a failed status.
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      // `status` reports failures of the call itself, while problems with the name appear only in
      // info.errors, so both have to be looked at.
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
        return std::unexpected(UrlError{"invalid international domain name"});
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  // Empty-label errors are ignored above, so a name whose characters are all mapped away arrives
  // here as an empty string.
  if (out.empty()) return std::unexpected(UrlError{"empty host"});
  return out;
}

// Brackets mean IPv6 for any scheme. Otherwise `not_special` picks the opaque form, which is only
// checked and encoded, so it keeps its case and is never read as IPv4. The result is the text to
// be stored and printed, with the brackets of an IPv6 address included.
std::expected<std::string, UrlError> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::unexpected(UrlError{"invalid IPv6 address"});
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::unexpected(UrlError{"invalid IPv6 address"});
    return *v6;
  }
  if (not_special) {
    for (unsigned char c : in)
      if (forbidden_host(c)) return std::unexpected(UrlError{"invalid domain character"});
    return encode(in, EncodeSet::C0);
  }
  // Decoding comes before the checks, so that escapes cannot hide a delimiter: "a%2Fb" becomes
  // "a/b" and is refused for its '/'.
  std::string domain = percent_decode(in);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::unexpected(UrlError{"invalid domain character"});
  // Tested on the mapped text, so digits that were written in full-width form or as escapes are
  // also recognised as an address.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ---- the parser -------------------------------------------------------------------------

class Parser {
 public:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };

  static std::expected<Url, UrlError> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    // The cleaned copy is what the parser indexes, so no state has to deal with tabs or line
    // breaks: a scheme split by a newline still reads as one word.
    std::string input;
    input.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
    Parser p(input, base);
    return p.parse(State::SchemeStart);
  }

  // The pathname setter: the path state in override mode, where "?" and "#" are path bytes.
  static void set_path(Url& url, std::string_view path) {
    // Works on a copy and assigns it back only on success. Override mode never enters the Query or
    // Fragment state, so the URL keeps both as they were.
    Parser p(std::string(path), nullptr);
    p.url_ = url;
    p.override_ = true;
    // The path must be a segment list, since std::get throws on an opaque one; Url::set_path
    // returns early for those.
    std::get<std::vector<std::string>>(p.url_.path_).clear();
    if (auto r = p.parse(State::PathStart)) url = std::move(*r);
  }

 private:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Gives kEof for every position outside the input. The cast to unsigned char keeps bytes from
  // 0x80 up from turning negative and colliding with it.
  int c() const { return p_ < static_cast<std::ptrdiff_t>(in_.size()) && p_ >= 0 ? static_cast<unsigned char>(in_[p_]) : kEof; }
  // The text after the current byte, used to look ahead; from_here includes the current byte.
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(p_ + 1);
    return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  std::string_view from_here() const {
    auto at = static_cast<std::size_t>(p_);
    return at <= in_.size() ? std::string_view(in_).substr(at) : std::string_view();
  }
  // Depends on the scheme stored so far, so it is false until the Scheme or a later state has set
  // one.
  bool special() const { return is_special_scheme(url_.scheme_); }
  std::vector<std::string>& segs() { return std::get<std::vector<std::string>>(url_.path_); }

  // Removes the last segment for ".." and for relative references. A file path consisting of just
  // "C:" stays, so ".." cannot climb above the drive, and an empty path stays empty.
  void shorten_path() {
    auto& path = segs();
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  static std::unexpected<UrlError> fail(const char* text) { return std::unexpected(UrlError{text}); }

  // Each round handles one byte, or the end, in the current state. A state that wants the same
  // byte seen by its successor decrements p_ first, which cancels the loop's increment. `buffer`
  // collects the piece being read and must be cleared before another state uses it, except where a
  // drive letter is handed on.
  std::expected<Url, UrlError> parse(State start) {
    State state = start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (p_ = 0;; ++p_) {
      int ch = c();
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(ch)) {
            buffer += lower(static_cast<char>(ch));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p_;
          }
          break;
        case State::Scheme:
          if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
            buffer += lower(static_cast<char>(ch));
          } else if (ch == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            // The scheme picks the route. "https:x" is relative to an https base, but without such
            // a base x is the host. For other schemes "foo:/x" gets a segment list and "foo:x" an
            // opaque path.
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (!remaining().empty() && remaining()[0] == '/') {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              url_.path_ = std::string();
              state = State::OpaquePath;
            }
          } else {
            // There was no scheme after all, as in "a/b", so the bytes read belong to a relative
            // reference. Setting p_ to -1 makes the loop start again at byte 0.
            buffer.clear();
            state = State::NoScheme;
            p_ = -1;
          }
          break;
        case State::NoScheme:
          // An opaque path has no segments to resolve against, so with such a base only a
          // reference starting with '#' is accepted.
          if (!base_ || (base_->has_opaque_path() && ch != '#')) return fail("relative URL without a base");
          if (base_->has_opaque_path() && ch == '#') {
            url_.scheme_ = base_->scheme_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (base_->scheme_ != "file") {
            state = State::Relative;
            --p_;
          } else {
            state = State::File;
            --p_;
          }
          break;
        case State::SpecialRelativeOrAuthority:
          if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::Relative;
            --p_;
          }
          break;
        case State::PathOrAuthority:
          if (ch == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::Relative:
          // Must come before the test below, because special() reads this scheme to decide whether
          // a backslash is a slash. base_ is not null here: both states that lead to this one have
          // made sure of it.
          url_.scheme_ = base_->scheme_;
          if (ch == '/' || (special() && ch == '\\')) {
            state = State::RelativeSlash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            // An empty reference takes none of these branches and yields the base without its
            // fragment. "?q" keeps the path, while "#f" keeps the path and the query.
            if (ch == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (ch == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            } else if (ch != kEof) {
              // A path reference drops the base's query and last segment: "c" against "/a/b?q"
              // gives "/a/c".
              url_.query_.reset();
              shorten_path();
              state = State::Path;
              --p_;
            }
          }
          break;
        case State::RelativeSlash:
          if (special() && (ch == '/' || ch == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (ch == '/') {
            state = State::Authority;
          } else {
            // A single leading slash keeps the base's server and login but not its path or query.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::Path;
            --p_;
          }
          break;
        case State::SpecialAuthoritySlashes:
          if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            // Missing slashes are tolerated for special schemes, so "https:host" still reaches the
            // authority, as does any surplus of slashes.
            state = State::SpecialAuthorityIgnoreSlashes;
            --p_;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (ch != '/' && ch != '\\') {
            state = State::Authority;
            --p_;
          }
          break;
        case State::Authority:
          if (ch == '@') {
            // An earlier '@' turned out to be part of the login, so it is put back in escaped
            // form. In "a:b@c@host" the first '@' stores a and b, the second adds "%40c", and the
            // password ends as "b%40c".
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (unsigned char bc : buffer) {
              if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_into(password_token_seen ? url_.password_ : url_.username_, bc, EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            // A login must be followed by a host, for any scheme.
            if (at_sign_seen && buffer.empty()) return fail("empty host");
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Host:
          // Colons inside brackets belong to an IPv6 address and do not start a port.
          if (ch == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            --p_;
            if (special() && buffer.empty()) return fail("empty host");
            auto host = parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (ch == '[') inside_brackets = true;
            if (ch == ']') inside_brackets = false;
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Port:
          if (is_digit(ch)) {
            buffer += static_cast<char>(ch);
          } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
            if (!buffer.empty()) {
              // Leading zeros do not count towards the length, so "00000080" is port 80. More than
              // five significant digits are refused first, which keeps std::stoul from throwing on
              // a huge number.
              auto digits = buffer.find_first_not_of('0');
              if (digits != std::string::npos && buffer.size() - digits > 5) return fail("invalid port number");
              unsigned long v = std::stoul(buffer);
              if (v > 65535) return fail("invalid port number");
              auto port = static_cast<std::uint16_t>(v);
              if (default_port(url_.scheme_) == port)
                url_.port_.reset();
              else
                url_.port_ = port;
              buffer.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            return fail("invalid port number");
          }
          break;
        case State::File:
          url_.scheme_ = "file";
          // A file URL always has a host, if only an empty one, which makes href write the "//".
          url_.host_ = std::string();
          if (ch == '/' || ch == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (ch == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (ch == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            } else if (ch != kEof) {
              url_.query_.reset();
              // A reference that starts with its own drive letter replaces the whole base path;
              // anything else replaces only the last segment.
              if (!starts_with_drive_letter(from_here()))
                shorten_path();
              else
                segs().clear();
              state = State::Path;
              --p_;
            }
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::FileSlash:
          if (ch == '/' || ch == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              const auto* bp = std::get_if<std::vector<std::string>>(&base_->path_);
              if (!starts_with_drive_letter(from_here()) && bp && !bp->empty() && is_normalized_drive_letter((*bp)[0]))
                segs().push_back((*bp)[0]);
            }
            state = State::Path;
            --p_;
          }
          break;
        case State::FileHost:
          if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            --p_;
            if (is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, !special());
              if (!host) return std::unexpected(host.error());
              if (*host == "localhost") host->clear();
              url_.host_ = std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (ch != '/' && ch != '\\') --p_;
          } else if (!override_ && ch == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (!override_ && ch == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (ch != kEof) {
            state = State::Path;
            if (ch != '/') --p_;
          } else if (override_ && !url_.host_) {
            // Without a host, setting an empty path leaves one empty segment, so it prints as "/".
            segs().emplace_back();
          }
          break;
        case State::Path: {
          bool slash = ch == '/' || (special() && ch == '\\');
          if (ch == kEof || slash || (!override_ && (ch == '?' || ch == '#'))) {
            // A closing dot segment leaves an empty one behind to keep the trailing slash:
            // "/a/b/.." gives "/a/" and "/a/." gives "/a/". With a slash after it, the next
            // segment does that job.
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) segs().emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              segs().emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Only the first segment of a file path can be a drive; "C|" is rewritten to "C:" so
              // that later drive checks recognise it.
              if (url_.scheme_ == "file" && segs().empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              segs().push_back(buffer);
            }
            buffer.clear();
            if (ch == '?') {
              url_.query_ = std::string();
              state = State::Query;
            }
            if (ch == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            encode_into(buffer, static_cast<unsigned char>(ch), EncodeSet::Path);
          }
          break;
        }
        case State::OpaquePath:
          if (ch == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (ch == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (ch != kEof) {
            encode_into(std::get<std::string>(url_.path_), static_cast<unsigned char>(ch), EncodeSet::C0);
          }
          break;
        // Every transition into Query or Fragment first stores an empty string in the matching
        // optional, which the dereferences here rely on. That also keeps a bare "?" or "#" as
        // present but empty.
        case State::Query:
          if (ch == '#' || ch == kEof) {
            *url_.query_ += encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (ch == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(ch);
          }
          break;
        case State::Fragment:
          if (ch != kEof) encode_into(*url_.fragment_, static_cast<unsigned char>(ch), EncodeSet::Fragment);
          break;
      }
      // Stops only if the state consumed the end. A state that stepped back at the end has lowered
      // p_, so the loop runs once more and the next state sees the end too.
      if (ch == kEof && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
  }

  std::string in_;
  // Borrowed for one run and not copied; null when the input has to stand alone.
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
  bool override_ = false;
};

// ---- Url --------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, UrlError> Url::parse(std::string_view input) { return Parser::run(input, nullptr); }
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return Parser::run(input, &base);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (const auto* opaque = std::get_if<std::string>(&path_)) return *opaque;
  std::string out;
  // A slash goes before each segment, so one empty segment prints as "/" and an empty list as
  // nothing.
  for (const auto& s : std::get<std::vector<std::string>>(path_)) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (const auto* segs = std::get_if<std::vector<std::string>>(&path_); segs && segs->size() > 1 && (*segs)[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::request_target() const {
  std::string out = path();
  // A request line needs a path even when the URL has none. The fragment is left out, as it is not
  // sent to a server.
  if (out.empty()) out = "/";
  if (query_) out += "?" + *query_;
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  for (auto piece : split(*query_, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without '=' the position is npos, so the whole piece becomes the name and the value is
    // empty.
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // Has to happen before decoding, so that an escaped plus survives: "1+2" gives "1 2" and
    // "1%2B2" gives "1+2".
    for (auto& ch : name)
      if (ch == '+') ch = ' ';
    for (auto& ch : value)
      if (ch == '+') ch = ' ';
    out.emplace_back(percent_decode(name), percent_decode(value));
  }
  return out;
}

Origin Url::origin() const {
  Origin o;
  if (scheme_ == "blob" && has_opaque_path()) {
    // A blob URL carries its creator's address; only http(s) creators lend their origin.
    auto inner = Url::parse(path());
    // The scheme test lets the recursion go one level at most, since an http or https URL never
    // takes this branch again.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return o;
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    o.opaque = false;
    o.scheme = scheme_;
    o.host = host();
    // The dereference holds because each of the schemes tested above has a default port.
    o.port = *port_or_default();
  }
  return o;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  // Compared again here because Origin stores the effective port, default or not: https on 443
  // prints without a port, on 8443 with ":8443".
  if (default_port(scheme) != port) out += fmt::format(":{}", port);
  return out;
}

void Url::set_path(std::string_view path) {
  // An opaque path cannot be replaced; the call then changes nothing.
  if (has_opaque_path()) return;
  Parser::set_path(*this, path);
}

void Url::set_query(std::optional<std::string_view> q) {
  // Nothing or "" removes the query, while a lone "?" leaves an empty one, which href still prints
  // as "?".
  if (!q || q->empty()) {
    query_.reset();
    return;
  }
  // One leading '?' is taken as the separator; a second one belongs to the query. Escapes in the
  // input are kept, so a literal '%' or '&' in a value must be encoded by the caller or go through
  // append_query_pair.
  if (q->front() == '?') q->remove_prefix(1);
  std::string cleaned;
  for (char ch : *q)
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
  query_ = encode(cleaned, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> f) {
  if (!f || f->empty()) {
    fragment_.reset();
    return;
  }
  // Follows the same rules as set_query: "" removes the fragment, a lone "#" leaves an empty one,
  // and existing escapes stay.
  if (f->front() == '#') f->remove_prefix(1);
  std::string out;
  for (unsigned char ch : *f)
    if (ch != '\t' && ch != '\n' && ch != '\r') encode_into(out, ch, EncodeSet::Fragment);
  fragment_ = std::move(out);
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // Form encoding escapes '&', '=' and '%', so a name or value cannot split the pair: "a&b" and
  // "1" are added as "a%26b=1".
  std::string pair = form_encode(name) + "=" + form_encode(value);
  if (query_ && !query_->empty())
    *query_ += "&" + pair;
  else
    query_ = std::move(pair);
}

bool same_origin(const Url& a, const Url& b) {
  auto oa = a.origin(), ob = b.origin();
  // Opaque origins match nothing, so a file URL is not of the same origin even as itself.
  if (oa.opaque || ob.opaque) return false;
  return oa.scheme == ob.scheme && oa.host == ob.host && oa.port == ob.port;
}

std::expected<Url, UrlError> join_same_origin(const Url& base, std::string_view reference) {
  auto joined = base.join(reference);
  if (!joined) return joined;
  // Judged on the resolved URL and not on the text of the reference, so an absolute address or
  // "//other/x" is refused, and so is a change of scheme or port alone.
  if (!same_origin(base, *joined)) return std::unexpected(UrlError{"the path leads away from the server's origin"});
  return joined;
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A space becomes '+' and a real plus "%2B", which query_pairs turns back into the original
    // text.
    if (c == ' ')
      out += '+';
    else
      encode_into(out, c, EncodeSet::Form);
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is copied as it stands, so "100%" is
    // unchanged. The text is decoded once only: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace vornu::url
