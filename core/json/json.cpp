/*
 * Reads JSON text into a tree of Values, writes such a tree back, and fills typed records from it.
 * The parser descends recursively with one shared position, and the first error stops it with a
 * line and column. Numbers are kept as the text they were written in and converted on request, so
 * a tree that is read and written again keeps their spelling. Objects keep their members in order,
 * duplicates included; which duplicate counts is decided later by the lookup, by sorted_keys or by
 * the Record's form.
 */
#include "core/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/base/text.hpp"

namespace vornu::json {
namespace {

bool integer_lexeme(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// Where the first significant digit stands relative to the decimal point, so that an
// out-of-range float can be told apart as too large or too small.
long decimal_magnitude(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  bool nonzero_int = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Leading zeros are not counted, so the integer part of 0.5 has no significant digits.
    if (s[i] != '0' || nonzero_int) {
      nonzero_int = true;
      ++int_digits;
    }
    ++i;
  }
  bool nonzero_frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!nonzero_int && !nonzero_frac) {
        if (s[i] == '0')
          ++leading_frac_zeros;
        else
          nonzero_frac = true;
      }
      ++i;
    }
  }
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The exponent stops growing once it has reached 100000, so a long run of digits cannot
      // overflow it; the remaining digits are still passed over.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // 12.5e3 gives 2 + 3 = 5.
  if (nonzero_int) return int_digits + exp;
  // 0.001 gives -2, for the two zeros after the point.
  if (nonzero_frac) return -leading_frac_zeros + exp;
  return std::numeric_limits<long>::min();  // zero
}

// Reads a lexeme as a double; none when it overflows. Underflow gives a signed zero.
std::optional<double> lexeme_to_f64(std::string_view s) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole lexeme must have been used; a number followed by anything else is refused.
  if (ec == std::errc{} && ptr == s.data() + s.size()) {
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports the same error for both directions. 1e-400 has magnitude -399 and becomes
    // 0, while 1e400 has 401 and is refused.
    if (decimal_magnitude(s) < 0) return s.starts_with('-') ? -0.0 : 0.0;
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- Reader

class Parser {
 public:
  // The methods share i_, the next unread byte. On success they leave it just behind what they
  // read; on failure they set error_ and return false, and callers pass that on at once.
  Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  // Accepts exactly one value with whitespace around it. Empty or blank text is an error, and so
  // is anything after the value.
  Result<Value> run() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
      return fail("byte order mark");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text. The byte is unsigned so that UTF-8 bytes compare as
  // 0x80 and more.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  std::unexpected<Error> fail(std::string_view what) {
    set_error(what);
    return std::unexpected(error_);
  }
  bool error(std::string_view what) {
    set_error(what);
    return false;
  }
  void set_error(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = Error{fmt::format("{} at line {} column {}", what, line, column)};
  }

  bool literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a word cut off there simply does not
    // match. What follows the word is left to the caller.
    if (s_.substr(i_, word.size()) != word) return error("expected value");
    i_ += word.size();
    return true;
  }

  // Chooses the reader by the first byte, so whitespace must already be skipped. depth is the
  // number of arrays and objects around this value, and out is assigned only on success.
  bool value(Value& out, unsigned depth) {
    if (at_end()) return error("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return error("expected value");
    }
  }

  // Requires at least one digit, which is what refuses "1." and "1e".
  bool digits() {
    std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number(Value& out) {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (at_end()) return error("invalid number");
    // After a leading zero no further digit may follow, so 0 and 0.5 pass and 01 does not.
    if (peek() == '0') {
      ++i_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
    } else if (!digits()) {
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digits()) return error("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return error("invalid number");
    }
    std::string lexeme(s_.substr(start, i_ - start));
    // The conversion is just a range test here. A number too small for a double passes as zero;
    // one too large is refused.
    if (!lexeme_to_f64(lexeme)) {
      // Goes back so that the error names the start of the number, not its end.
      i_ = start;
      return error("number out of range");
    }
    out = Value(Number::from_lexeme(std::move(lexeme)));
    return true;
  }

  // Reads four hex digits of either case. A wrong digit leaves the position on that digit for the
  // error.
  bool hex4(char32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        return error("invalid escape");
      ++i_;
    }
    out = v;
    return true;
  }

  // One UTF-8 sequence starting at a byte of 0x80 or more, checked and copied.
  bool utf8_sequence(std::string& out) {
    auto c = text::utf8_decode(s_, i_);
    if (!c.valid) return error("invalid UTF-8");
    out.append(s_.substr(i_, c.len));
    i_ += c.len;
    return true;
  }

  // Expects the position on the opening quote and appends the unescaped text to out, which callers
  // pass in empty.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          // The second half of a surrogate pair cannot stand first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The first half needs another escape directly after it.
            if (s_.substr(i_, 2) != "\\u") return error("unexpected end of hex escape");
            i_ += 2;
            char32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          // Steps back onto the unknown character so that the error points at it.
          --i_;
          return error("invalid escape");
      }
    }
  }

  // Bounds the recursion through value, array and object, and with it the stack a deeply nested
  // text can use. The outermost array or object has depth 1, so max_depth levels are accepted.
  bool enter(unsigned depth) {
    if (depth > options_.max_depth) return error("recursion limit exceeded");
    return true;
  }

  bool array(Value& out, unsigned depth) {
    if (!enter(depth)) return false;
    ++i_;
    Array items;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      out = Value(std::move(items));
      return true;
    }
    while (true) {
      skip_ws();
      // The empty array was handled above, so a bracket here can only follow a comma.
      if (!at_end() && peek() == ']') return error("trailing comma");
      Value item;
      // depth is passed on unchanged, because value() adds one for a nested container.
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        out = Value(std::move(items));
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  // Works like array(), with a key and a colon before each value. A repeated key is no error here:
  // both members are kept in their order.
  bool object(Value& out, unsigned depth) {
    if (!enter(depth)) return false;
    ++i_;
    Object members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      out = Value(std::move(members));
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == '}') return error("trailing comma");
      if (peek() != '"') return error("key must be a string");
      Member m;
      if (!string(m.key)) return false;
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++i_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        out = Value(std::move(members));
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  Error error_;
};

// ---- Writer

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// Appends the value and recurses with level + 1 for the contents. Only the pretty layout uses the
// level, and empty arrays and objects stay on one line in both layouts.
void write_value(std::string& out, const Value& v, Layout layout, std::size_t level) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Number:
      // The stored text is copied, so 1.10 is not shortened and a large integer loses no digits.
      out += v.as_number().lexeme();
      return;
    case Kind::String:
      append_string(out, v.as_string());
      return;
    case Kind::Array: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out.push_back(',');
        if (layout == Layout::Pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        write_value(out, items[k], layout, level + 1);
      }
      if (layout == Layout::Pretty) {
        out.push_back('\n');
        // The closing bracket goes back to the level of the container itself.
        indent(out, level);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const auto& members = v.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) out.push_back(',');
        if (layout == Layout::Pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        append_string(out, members[k].key);
        out += layout == Layout::Pretty ? ": " : ":";
        write_value(out, members[k].value, layout, level + 1);
      }
      if (layout == Layout::Pretty) {
        out.push_back('\n');
        indent(out, level);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// ---- Number

Number Number::from_lexeme(std::string lexeme) {
  // The text is taken as it is, without a check that it is a number. The parser has checked its
  // lexemes before it calls this.
  Number n;
  // Must be worked out before the lexeme is moved away. The spelling decides: 1e3 and 5.0 are not
  // integers although their values are whole.
  n.integer_ = integer_lexeme(lexeme);
  n.lexeme_ = std::move(lexeme);
  return n;
}

Number Number::from_i64(std::int64_t v) { return from_lexeme(fmt::format("{}", v)); }
Number Number::from_u64(std::uint64_t v) { return from_lexeme(fmt::format("{}", v)); }
// Whole values get ".0" from format_f64, so 3.0 stays a float when it is read back. v must be
// finite, as format_f64 answers "null" otherwise.
Number Number::from_f64(double v) { return from_lexeme(format_f64(v)); }

// None for a float spelling and for values outside the range; nothing is rounded or cut off.
std::optional<std::int64_t> Number::to_i64() const {
  if (!integer_) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(lexeme_.data(), lexeme_.data() + lexeme_.size(), v);
  if (ec != std::errc{} || ptr != lexeme_.data() + lexeme_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Number::to_u64() const {
  if (!integer_ || lexeme_.starts_with('-')) {
    // A minus sign rules out every value but zero.
    if (lexeme_ == "-0") return 0;
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(lexeme_.data(), lexeme_.data() + lexeme_.size(), v);
  if (ec != std::errc{} || ptr != lexeme_.data() + lexeme_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> Number::to_u32() const {
  auto v = to_u64();
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<double> Number::to_f64() const { return lexeme_to_f64(lexeme_); }

// ---- Value

Value::Value(double d) {
  // JSON has no NaN or infinity; for those v_ keeps its default.
  if (std::isfinite(d)) v_ = Number::from_f64(d);
}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

// With find_last this lets the caller choose which duplicate counts. Both return null for a
// missing key and for a value that is not an object. The pointer leads into this value's own
// members, so it lasts no longer than they do.
const Value* Value::find_first(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Value::find_last(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

Result<Value> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

// ---- Writing

std::string write(const Value& value, Layout layout) {
  std::string out;
  write_to(out, value, layout);
  return out;
}

void write_to(std::string& out, const Value& value, Layout layout) { write_value(out, value, layout, 0); }

// Writes the text in quotes, with short escapes where JSON has them. Valid UTF-8 is copied
// unescaped.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // The reader refuses invalid UTF-8, so a stray byte would cost the whole file: each one
      // is written as U+FFFD.
      auto u = text::utf8_decode(text, i);
      if (u.valid)
        out.append(text.substr(i, u.len));
      else
        out += "\xEF\xBF\xBD";
      // The loop adds the last 1 itself.
      i += u.len - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          // The remaining control characters take four hex digits: the byte 0x1F ends in 001f.
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  // The shortest round-trip digits come from to_chars; the layout is the usual one of JSON
  // writers: plain decimals from 1e-5 up to 1e16, scientific beyond, ".0" on whole numbers.
  char buf[64];
  // The scientific form has one digit before the point, which makes digits and exponent easy to
  // separate: 125 comes out as 1.25e+02.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is read as part of the
  // number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const long length = static_cast<long>(digits.size());
  // For 1.25e+02 the digits are 125 and the exponent is 2, so k = 0 and kk = 3.
  const long k = exp10 - (length - 1);  // v = digits * 10^k
  const long kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // A whole number: 1200 has the digits 12 and k = 2, which gives 1200.0. Zero comes through
    // here as 0.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has the digits 125 and kk = 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // A small fraction: 0.00125 has the digits 125 and kk = -2, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit needs no point: 1e20 has kk = 21, and the exponent written is kk - 1.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // For 1.5e-7 the digits are 15 and kk = -6, so the exponent is again kk - 1 = -7.
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Returns a copy with the keys of every object in byte order, at all depths, and one member per
// key. Arrays keep their order. The members b:1, a:2, b:3 become a:2, b:3.
Value sorted_keys(const Value& value) {
  if (value.is_array()) {
    Array items;
    items.reserve(value.as_array().size());
    for (const auto& e : value.as_array()) items.push_back(sorted_keys(e));
    return Value(std::move(items));
  }
  if (!value.is_object()) return value;
  Object members;
  members.reserve(value.as_object().size());
  for (const auto& m : value.as_object()) members.push_back(Member{m.key, sorted_keys(m.value)});
  // The sort must be stable: equal keys keep their original order, so the last of a run is also
  // the last in the source.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Object unique;
  unique.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;  // a later one wins
    // Moving this member is harmless, because the comparison above looks ahead and never back.
    unique.push_back(std::move(members[k]));
  }
  return Value(std::move(unique));
}

// ---- Errors

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.as_bool() ? "true" : "false");
    case Kind::Number: {
      const auto& n = value.as_number();
      // An integer that fits neither 64-bit type is described as a float: 100000000000000000000
      // appears as 1e20.
      if (n.is_integer() && (n.to_i64() || n.to_u64())) return fmt::format("integer `{}`", n.lexeme());
      auto d = n.to_f64();
      return fmt::format("floating point `{}`", d ? format_f64(*d) : n.lexeme());
    }
    case Kind::String: {
      std::string quoted;
      // Quoted and escaped as in JSON, so line breaks in the string cannot break up the message.
      append_string(quoted, value.as_string());
      return fmt::format("string {}", quoted);
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value is for the right kind with a value that does not
// fit.
Error invalid_type(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}
Error invalid_value(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(got), expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}
Error duplicate_field(std::string_view key) { return Error{fmt::format("duplicate field `{}`", key)}; }
Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

// ---- Typed readers

Result<void> Decode<bool>::read(const Value& v, bool& out) {
  // A failed read leaves out as it was; the readers below do the same.
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Result<void> Decode<std::string>::read(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

namespace {
// Tells the two errors apart: for a u32, 5.0 is an invalid type because of its spelling, while -1
// and 4294967296 are invalid values. get does the range check for the target type.
template <class T, class Get>
Result<void> read_integer(const Value& v, T& out, std::string_view name, Get get) {
  if (!v.is_number() || !v.as_number().is_integer()) return std::unexpected(invalid_type(v, name));
  auto n = get(v.as_number());
  if (!n) return std::unexpected(invalid_value(v, name));
  out = *n;
  return {};
}
}  // namespace

Result<void> Decode<std::uint32_t>::read(const Value& v, std::uint32_t& out) {
  return read_integer(v, out, "u32", [](const Number& n) { return n.to_u32(); });
}
Result<void> Decode<std::uint64_t>::read(const Value& v, std::uint64_t& out) {
  return read_integer(v, out, "u64", [](const Number& n) { return n.to_u64(); });
}
Result<void> Decode<std::int64_t>::read(const Value& v, std::int64_t& out) {
  return read_integer(v, out, "i64", [](const Number& n) { return n.to_i64(); });
}

// Takes integer spellings too, so 3 is accepted where a double is wanted; large ones may be
// rounded.
Result<void> Decode<double>::read(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  auto d = v.as_number().to_f64();
  if (!d) return std::unexpected(invalid_value(v, "f64"));
  out = *d;
  return {};
}

// ---- Records

Result<void> Record::read(const Value& value) const {
  // An object is matched by key and an array by position, the latter only if the form allows it.
  if (value.is_object()) return read_object(value.as_object());
  if (value.is_array() && form_.positional != Positional::Refused) return read_array(value.as_array());
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name_)));
}

// Members are read in the order of the text, each into the field with its key. An error stops at
// once, and fields read before it keep their new values.
Result<void> Record::read_object(const Object& members) const {
  std::vector<bool> seen(fields_.size(), false);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const auto& key = members[m].key;
    std::size_t f = 0;
    while (f < fields_.size() && fields_[f].key != key) ++f;
    if (f == fields_.size()) continue;  // unknown keys are skipped
    if (form_.duplicates == Duplicates::KeepLast) {
      // An earlier duplicate is skipped before its reader runs, so a bad value there does no harm
      // when a later member replaces it.
      bool later = std::any_of(members.begin() + static_cast<std::ptrdiff_t>(m) + 1, members.end(),
                               [&](const Member& other) { return other.key == key; });
      if (later) continue;
    } else if (seen[f]) {
      return std::unexpected(duplicate_field(key));
    }
    seen[f] = true;
    if (auto r = fields_[f].read(members[m].value); !r) return r;
  }
  // Checked after all members, since they may come in any order. A missing field that is not
  // required keeps whatever its target held.
  for (std::size_t f = 0; f < fields_.size(); ++f)
    if (fields_[f].required && !seen[f]) return std::unexpected(missing_field(fields_[f].key));
  return {};
}

// Item f goes to field f, so the order of the fields is part of the format. Too many items are
// refused in any form.
Result<void> Record::read_array(const Array& items) const {
  const auto expected = fmt::format("struct {} with {} elements", name_, fields_.size());
  if (items.size() > fields_.size())
    return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
  // Otherwise a shorter array is accepted as long as the fields left over are not required.
  if (form_.positional == Positional::Exact && items.size() < fields_.size())
    return std::unexpected(invalid_length(items.size(), expected));
  for (std::size_t f = 0; f < fields_.size(); ++f) {
    if (f >= items.size()) {
      if (fields_[f].required) return std::unexpected(invalid_length(f, expected));
      continue;
    }
    if (auto r = fields_[f].read(items[f]); !r) return r;
  }
  return {};
}

}  // namespace vornu::json
