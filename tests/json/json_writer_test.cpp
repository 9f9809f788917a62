/*
 * Turns Value trees, strings and doubles into JSON text and compares it byte for byte. Many cases
 * then go back through parse, so writer and reader have to agree: strings return unchanged if they
 * were valid UTF-8, numbers keep their lexeme, and doubles return as the same value. Sorting of
 * keys is checked through the compact layout, which shows the member order directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/json.hpp"

namespace vornu::json {
namespace {

// Each level indents by two blanks, but an empty array or object stays on one line at whatever
// depth it stands.
TEST(Write, PrettyLayout) {
  Value v = Object{
      {"a", true},
      {"b", Array{1, "x", Object{}}},
      {"c", Object{{"d", nullptr}, {"e", Array{}}}},
  };
  EXPECT_EQ(write(v),
            "{\n"
            "  \"a\": true,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": null,\n"
            "    \"e\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(write(Object{}), "{}");
  EXPECT_EQ(write(Array{}), "[]");
}

TEST(Write, CompactLayout) {
  Value v = Object{{"a", true}, {"b", Array{1, -2, 2.5}}, {"c", Object{{"d", nullptr}}}};
  EXPECT_EQ(write(v, Layout::Compact), R"({"a":true,"b":[1,-2,2.5],"c":{"d":null}})");
}

TEST(Write, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The NUL is added as a character because a C string literal would end at it. The slash and 0x7F
  // need no escape in JSON and come out raw; control characters without a short form get four
  // lower-case hex digits.
  append_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + '\0' + "日本");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000日本\"");
}

// Each byte that is not part of valid UTF-8 is written as U+FFFD, in keys and values, so that
// the strict reader takes back whatever was written.
TEST(Write, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                              // cut short at the end
      {"\xC3(", r + "("},                       // continuation missing
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // beyond U+10FFFF
      {"\xE6\x97\xA5\x80\xF0\x9F\x98\x80", "\xE6\x97\xA5" + r + "\xF0\x9F\x98\x80"},
  };
  for (auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.in;
    // The same bytes serve as key and value, so both paths of the writer have to repair them
    // before the strict reader sees them.
    auto back = parse(write(Object{{c.in, c.in}}, Layout::Compact));
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->as_object()[0].key, c.want);
    EXPECT_EQ(back->as_object()[0].value.as_string(), c.want);
  }
}

TEST(Write, NumbersKeepTheirLexemeAndIntegersAreExact) {
  // These numbers would change if they went through a double: 1E2 and 0.10 would lose their
  // spelling, and the 23-digit integer its last digits.
  auto v = parse(R"([1E2, -0, 12345678901234567890123, 0.10, 18446744073709551615])");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::Compact), "[1E2,-0,12345678901234567890123,0.10,18446744073709551615]");
  EXPECT_EQ(write(Value(INT64_MIN), Layout::Compact), "-9223372036854775808");
  EXPECT_EQ(write(Value(UINT64_MAX), Layout::Compact), "18446744073709551615");
}

TEST(Write, NonFiniteFloatsAreNull) {
  // The Value is already null once it is built from such a double; format_f64, which has no Value
  // to return, gives the text null.
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
}

// Plain notation runs from 0.00001 up to 1e15 in these cases, and 0.000001 and 1e16 switch to an
// exponent. A whole number in plain notation gets .0, so that it does not read back as an integer.
TEST(Write, FloatsInShortestRoundTripForm) {
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.25, "2.25"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456, "123.456"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_f64(d), text);
    auto back = parse(format_f64(d));
    ASSERT_TRUE(back) << text;
    // 0.0 == -0.0 holds for doubles, so the sign of zero is proved by the text comparison above,
    // not by this one.
    EXPECT_EQ(back->as_number().to_f64(), d) << text;
  }
}

TEST(Write, ReadWriteRoundTripsStrings) {
  // Length 8 takes in the written NUL and the terminator of the literal, so this string ends in
  // two NUL bytes.
  const std::string texts[] = {"plain", "quote\" back\\slash", std::string("ctl\x01\x02\n\0", 8),
                               "日本語テキスト", "emoji \xF0\x9F\x98\x80", "/slash/"};
  for (const auto& t : texts) {
    auto back = parse(write(Value(t)));
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(back->as_string(), t);
  }
}

TEST(SortedKeys, SortsDeepAndKeepsTheLastOfRepeatedKeys) {
  // Keys sort by byte value, which puts B (0x42) before a (0x61); the object inside the array is
  // sorted too.
  auto v = parse(R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]},"b":2,"B":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(sorted_keys(*v), Layout::Compact), R"({"B":0,"a":{"y":[{"c":2,"d":1}],"z":1},"b":2})");
}

}  // namespace
}  // namespace vornu::json
