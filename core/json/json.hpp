#pragma once
// Strict JSON: a document model that keeps members in order (duplicates included) and number
// lexemes as written, a reader that accepts RFC 8259 text only, an exact writer, and typed
// readers for records.
//
// Reading a record:
//
//   Result<SeenMeeting> read_seen(const json::Value& v) {
//     SeenMeeting m;
//     auto r = json::Record("SeenMeeting")
//                  .required("id", m.id)
//                  .required("at", m.at)
//                  .optional("spent", m.spent)
//                  .read(v);
//     if (!r) return std::unexpected(r.error());
//     return m;
//   }
//
// A user type becomes readable as a field, a list element or a map value by specialising
// `json::Decode<T>` with `static Result<void> read(const Value&, T&)`.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vornu::json {

// A failed read. The text is short and meant for logs; nobody parses it.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number as written: the lexeme is kept, so integers of any size and floats survive a
// read and a write unchanged.
class Number {
 public:
  Number() : lexeme_("0"), integer_(true) {}
  // `lexeme` must be a valid JSON number; `parse` only builds such.
  static Number from_lexeme(std::string lexeme);
  static Number from_i64(std::int64_t v);
  static Number from_u64(std::uint64_t v);
  // Shortest round-trip form (see `format_f64`); `v` must be finite.
  static Number from_f64(double v);

  const std::string& lexeme() const { return lexeme_; }
  // Written without fraction or exponent.
  bool is_integer() const { return integer_; }

  // Integer lexemes within range only; a fraction or exponent (4.0, 4e0) gives none.
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::uint32_t> to_u32() const;
  // Any lexeme; none only when the value lies beyond the 64-bit float range.
  std::optional<double> to_f64() const;

  bool operator==(const Number&) const = default;

 private:
  std::string lexeme_;
  bool integer_;
};

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in document order; a repeated key stays repeated, the record readers decide.
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n)
      : v_(std::is_signed_v<T> ? Number::from_i64(static_cast<std::int64_t>(n))
                               : Number::from_u64(static_cast<std::uint64_t>(n))) {}
  // A non-finite float becomes null, as the files store it.
  Value(double d);
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held kind; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object (nullptr for another kind or a missing key).
  const Value* find_first(std::string_view key) const;
  const Value* find_last(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// ---- Reading text

struct ParseOptions {
  // Arrays and objects nested deeper than this fail; the outermost value counts as level 1.
  unsigned max_depth = 127;
};

// RFC 8259 only: no byte order mark, comments, trailing commas, NaN or Infinity, leading
// zeros, raw control characters in strings, invalid UTF-8, unpaired surrogate escapes, or
// anything but white space (blank, tab, line feed, carriage return) after the value. An
// empty text fails. Numbers beyond the 64-bit float range fail.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// ---- Writing text

enum class Layout : std::uint8_t {
  // Two blanks per level, one member or element per line, ": " after keys, empty containers
  // as "{}" and "[]", no line break at the end.
  Pretty,
  // No white space at all.
  Compact,
};

// Members are written in the order they are held; see `sorted_keys` for ascending order.
std::string write(const Value& value, Layout layout = Layout::Pretty);
void write_to(std::string& out, const Value& value, Layout layout = Layout::Pretty);

// A JSON string: quotation mark and backslash escaped with a backslash; backspace, tab, line
// feed, form feed and carriage return as \b \t \n \f \r; other control characters as \u00xx
// (lower-case hex); everything else, "/" and non-ASCII included, as it is, but each byte that is
// not part of valid UTF-8 becomes U+FFFD, so every text written reads back.
void append_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same double; whole numbers end in ".0" (2.0, 1e16
// stays 1e16); non-finite values give "null".
std::string format_f64(double v);

// A deep copy whose objects hold their members in ascending byte order of keys; of repeated
// keys the last one stays.
Value sorted_keys(const Value& value);

// ---- Errors of the typed readers (texts in one style, so callers may show them)

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& value);
Error invalid_type(const Value& got, std::string_view expected);  // "invalid type: {}, expected {}"
Error invalid_value(const Value& got, std::string_view expected);  // "invalid value: {}, expected {}"
Error invalid_length(std::size_t length, std::string_view expected);  // "invalid length {}, expected {}"
Error duplicate_field(std::string_view key);  // "duplicate field `{}`"
Error missing_field(std::string_view key);    // "missing field `{}`"

// ---- Typed readers

// Reads one value into `out`. Specialisations below: bool, std::string, std::uint32_t,
// std::uint64_t, std::int64_t, double, Value (anything), std::optional<T> (null is none),
// std::vector<T> (an array), std::map<std::string, T> (an object; a repeated key keeps the
// last value).
template <class T>
struct Decode;

template <class T>
Result<void> decode_into(const Value& value, T& out) {
  return Decode<T>::read(value, out);
}

template <class T>
Result<T> decode(const Value& value) {
  T out{};
  if (auto r = Decode<T>::read(value, out); !r) return std::unexpected(r.error());
  return out;
}

// Parses a whole text and reads it as T.
template <class T>
Result<T> read_text(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  if (!v) return std::unexpected(v.error());
  return decode<T>(*v);
}

template <>
struct Decode<bool> {
  static Result<void> read(const Value& v, bool& out);
};
template <>
struct Decode<std::string> {
  static Result<void> read(const Value& v, std::string& out);
};
template <>
struct Decode<std::uint32_t> {
  static Result<void> read(const Value& v, std::uint32_t& out);
};
template <>
struct Decode<std::uint64_t> {
  static Result<void> read(const Value& v, std::uint64_t& out);
};
template <>
struct Decode<std::int64_t> {
  static Result<void> read(const Value& v, std::int64_t& out);
};
template <>
struct Decode<double> {
  static Result<void> read(const Value& v, double& out);
};
template <>
struct Decode<Value> {
  static Result<void> read(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static Result<void> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Decode<T>::read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Result<void> read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      T item{};
      if (auto r = Decode<T>::read(e, item); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static Result<void> read(const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> items;
    for (const auto& m : v.as_object()) {
      T item{};
      if (auto r = Decode<T>::read(m.value, item); !r) return r;
      items.insert_or_assign(m.key, std::move(item));
    }
    out = std::move(items);
    return {};
  }
};

// ---- Records

// Whether a record may be given as an array of its values in field order.
enum class Positional : std::uint8_t {
  Allowed,  // trailing optional fields may be missing; more elements than fields fail
  Exact,    // exactly one element per field
  Refused,  // only the object form
};

// What a key given twice does.
enum class Duplicates : std::uint8_t {
  Fail,      // "duplicate field `{}`", for declared keys only (unknown keys never matter)
  KeepLast,  // only the last occurrence is read
};

struct RecordForm {
  Positional positional = Positional::Allowed;
  Duplicates duplicates = Duplicates::Fail;
};

// Declares the fields of one record, in declaration order, bound to where their values go,
// then reads an object (by key; unknown keys skipped) or an array (by position). Keys are
// compared byte for byte and must outlive the Record (string literals). On failure some
// outputs may already be written: read into a fresh record and drop it.
//
// A required field that is missing fails with "missing field `{}`" (object form) or
// "invalid length {i}, expected struct {name} with {n} elements" (positional form). An
// optional field that is missing keeps what its output holds, its default. Null is accepted
// only where the output type accepts it (std::optional, Value).
class Record {
 public:
  using Reader = std::function<Result<void>(const Value&)>;

  explicit Record(std::string_view name, RecordForm form = {}) : name_(name), form_(form) {}

  template <class T>
  Record& required(std::string_view key, T& out) {
    return field(key, true, [&out](const Value& v) { return Decode<T>::read(v, out); });
  }
  template <class T>
  Record& optional(std::string_view key, T& out) {
    return field(key, false, [&out](const Value& v) { return Decode<T>::read(v, out); });
  }
  // A field read by its own function.
  Record& field(std::string_view key, bool required, Reader read) {
    fields_.push_back(Field{key, required, std::move(read)});
    return *this;
  }

  Result<void> read(const Value& value) const;

 private:
  struct Field {
    std::string_view key;
    bool required;
    Reader read;
  };
  Result<void> read_object(const Object& members) const;
  Result<void> read_array(const Array& items) const;

  std::string_view name_;
  RecordForm form_;
  std::vector<Field> fields_;
};

}  // namespace vornu::json
