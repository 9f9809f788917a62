/*
 * Feeds text to the JSON parser and checks three things: whether it is accepted, what tree comes
 * out and what the error says. Everything runs through parse, which gives either a Value or an
 * error carrying a text with line and column. One table fixes the accepted grammar, another fixes
 * which integer types a number fits, and single tests cover nesting depth, escapes and repeated
 * keys. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace vornu::json {
namespace {

struct SyntaxCase {
  // A std::string rather than a C string, so that a case can hold a NUL byte: the one built with
  // length 5 keeps both quotes, a, the NUL and b.
  std::string text;
  bool ok;
  friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.text; }
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, AcceptsOnlyStandardJson) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  // The error text is read just when there is no value, because error() on an expected that holds
  // a value is undefined behaviour.
  EXPECT_EQ(v.has_value(), c.ok) << "input: " << c.text
                                 << (v ? std::string() : " error: " + v.error().text);
}

// Cases are named by index, since the inputs hold characters that a test name may not; a case put
// in the middle renames the ones after it. The exponents show the range rule: 1e-400 underflows
// and is accepted, while 1e400 is too large for a double and refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Syntax,
    ::testing::Values(
        // Accepted.
        SyntaxCase{"{}", true}, SyntaxCase{" \t\r\n{}\n\n", true}, SyntaxCase{"[]", true},
        SyntaxCase{"null", true}, SyntaxCase{"true", true}, SyntaxCase{"0", true},
        SyntaxCase{"-0", true}, SyntaxCase{"-12.5e+3", true}, SyntaxCase{"1E-2", true},
        SyntaxCase{"\"\\u00e9\\ud83d\\ude00\\/\"", true}, SyntaxCase{"\"日本語\"", true},
        SyntaxCase{"{\"a\":[1,{\"b\":null}],\"a\":2}", true},
        SyntaxCase{"123456789012345678901234567890", true}, SyntaxCase{"1e-400", true},
        SyntaxCase{"\"\x7f\"", true}, SyntaxCase{"\" \"", true},  // 0x20, the first character allowed raw
        // Refused.
        SyntaxCase{"", false}, SyntaxCase{"   ", false}, SyntaxCase{"\xEF\xBB\xBF{}", false},
        SyntaxCase{"{} x", false}, SyntaxCase{"{}{}", false}, SyntaxCase{"[1,]", false},
        SyntaxCase{"{\"a\":1,}", false}, SyntaxCase{"[,1]", false}, SyntaxCase{"{,}", false},
        SyntaxCase{"// c\n{}", false}, SyntaxCase{"{/* c */}", false}, SyntaxCase{"NaN", false},
        SyntaxCase{"Infinity", false}, SyntaxCase{"-Infinity", false}, SyntaxCase{"01", false},
        SyntaxCase{"-01", false}, SyntaxCase{"1.", false}, SyntaxCase{".5", false},
        SyntaxCase{"+1", false}, SyntaxCase{"1e", false}, SyntaxCase{"1e+", false},
        SyntaxCase{"-", false}, SyntaxCase{"0x10", false}, SyntaxCase{"1e400", false},
        SyntaxCase{"-1e400", false}, SyntaxCase{"\"a\tb\"", false},
        SyntaxCase{std::string("\"a\0b\"", 5), false}, SyntaxCase{"\"\\ud800\"", false},
        SyntaxCase{"\"\\udc00\"", false}, SyntaxCase{"\"\\ud800\\u0041\"", false},
        SyntaxCase{"\"\\x41\"", false}, SyntaxCase{"\"\\u12\"", false}, SyntaxCase{"'a'", false},
        SyntaxCase{"\"abc", false}, SyntaxCase{"{\"a\" 1}", false}, SyntaxCase{"{a:1}", false},
        SyntaxCase{"{1:1}", false}, SyntaxCase{"[1 2]", false}, SyntaxCase{"tru", false},
        SyntaxCase{"nul", false}, SyntaxCase{"True", false}, SyntaxCase{"\"\xC3\"", false},
        SyntaxCase{"\"\xC0\xAF\"", false}, SyntaxCase{"\"\xED\xA0\x80\"", false},
        SyntaxCase{"\"\xF5\x80\x80\x80\"", false}, SyntaxCase{"\"\x80\"", false},
        SyntaxCase{"\f{}", false}, SyntaxCase{"{}\v", false},
        SyntaxCase{"\"\x1f\"", false}, SyntaxCase{"{\"a\x1f\":1}", false}),  // 0x1F, the last refused raw
    [](const auto& info) { return "case" + std::to_string(info.index); });

std::string nested(unsigned depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Parse, NestingLimitCountsTheOuterValue) {
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_FALSE(parse(nested(128)));
  std::string objects;
  // Each round opens one object, so the scalar 1 sits inside 127 levels and adds none itself; the
  // array put around the whole later makes 128 and fails.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  EXPECT_FALSE(parse("[" + objects + "]"));
  EXPECT_TRUE(parse(nested(3), ParseOptions{.max_depth = 3}));
  EXPECT_FALSE(parse(nested(4), ParseOptions{.max_depth = 3}));
  // Far beyond the limit must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(parse(nested(100000)));
}

TEST(Parse, DecodesEscapesAndKeepsMembersInOrderWithDuplicates) {
  auto v = parse(R"({"b":"\"\\\/\b\f\n\r\t\u0041\u00e9\u3042\ud83d\ude00","a":1,"b":2})");
  ASSERT_TRUE(v) << v.error().text;
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  // The surrogate pair joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which
  // takes the four bytes F0 9F 98 80.
  EXPECT_EQ(members[0].value.as_string(), "\"\\/\b\f\n\r\tA\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(v->find_first("b")->kind(), Kind::String);
  EXPECT_EQ(v->find_last("b")->as_number().lexeme(), "2");
  EXPECT_EQ(v->find_first("c"), nullptr);
}

TEST(Parse, EscapedNulStaysInTheString) {
  auto v = parse(R"("a\u0000b")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), std::string("a\0b", 3));
}

TEST(Parse, ErrorsNameThePlace) {
  auto v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v);
  // Column 8 is the t of tru: two blanks, a three-character key, a colon and a blank come first.
  // The error points at the start of the bad value, not at where it breaks off.
  EXPECT_EQ(v.error().text, "expected value at line 2 column 8");
  EXPECT_EQ(parse("{} x").error().text, "trailing characters at line 1 column 4");
}

struct NumberCase {
  std::string lexeme;
  // Decided by how the number is written, not by its value: 4.0 and 4e0 are whole but do not count
  // as integers, and they convert to none of the three integer types.
  bool integer;
  // In this and the next two fields an empty optional means that the conversion has to fail.
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
};

TEST(Number, IntegerLexemesAndRanges) {
  const NumberCase cases[] = {
      {"0", true, 0u, 0, 0u},
      {"4", true, 4u, 4, 4u},
      {"4.0", false, {}, {}, {}},
      {"4e0", false, {}, {}, {}},
      {"-1", true, {}, -1, {}},
      {"4294967295", true, 4294967295u, 4294967295, 4294967295u},
      {"4294967296", true, {}, 4294967296, 4294967296u},
      {"9223372036854775807", true, {}, INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", true, {}, INT64_MIN, {}},
      {"-9223372036854775809", true, {}, {}, {}},
      {"18446744073709551615", true, {}, {}, UINT64_MAX},
      {"18446744073709551616", true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.lexeme);
    ASSERT_TRUE(v) << c.lexeme;
    const auto& n = v->as_number();
    EXPECT_EQ(n.lexeme(), c.lexeme);
    EXPECT_EQ(n.is_integer(), c.integer) << c.lexeme;
    EXPECT_EQ(n.to_u32(), c.u32) << c.lexeme;
    EXPECT_EQ(n.to_i64(), c.i64) << c.lexeme;
    EXPECT_EQ(n.to_u64(), c.u64) << c.lexeme;
    EXPECT_TRUE(n.to_f64().has_value()) << c.lexeme;
  }
  EXPECT_EQ(parse("2.25")->as_number().to_f64(), 2.25);
  EXPECT_EQ(parse("1e-400")->as_number().to_f64(), 0.0);
}

}  // namespace
}  // namespace vornu::json
