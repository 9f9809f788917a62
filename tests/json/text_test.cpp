/*
 * Checks the text helpers for UTF-8, white space, ASCII case and UTF-16 on strings whose byte and
 * character counts differ. Lengths and cuts are tested both by character and by byte, and
 * malformed input has a defined result throughout: it counts, is replaced or makes the strict
 * conversion return nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/text.hpp"

namespace vornu::text {
namespace {

TEST(Utf8, CountsAndCutsByCharacter) {
  const std::string s = "aé日\xF0\x9F\x98\x80z";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(utf8_length(s), 5u);
  EXPECT_EQ(utf8_cut(s, 0), "");
  EXPECT_EQ(utf8_cut(s, 2), "aé");
  EXPECT_EQ(utf8_cut(s, 4), "aé日\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_cut(s, 99), s);
  EXPECT_EQ(utf8_cut(std::string(250, 'x') , 200).size(), 200u);
  std::string ja;
  for (int i = 0; i < 250; ++i) ja += "あ";
  // The limit counts characters, not bytes: 200 characters of three bytes each make 600.
  EXPECT_EQ(utf8_cut(ja, 200).size(), 600u);
}

TEST(Utf8, CutsByBytesAtABoundary) {
  const std::string s = "aé日";  // bytes: 1, 2, 3
  // A limit inside a character falls back to where that character starts: 日 takes bytes 3 to 5, so
  // limits 4 and 5 both give the three bytes before it.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {4, "aé"}, {5, "aé"}, {6, "aé日"}, {100, "aé日"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(utf8_cut_bytes(s, n), want) << n;
}

TEST(Utf8, InvalidBytesCountAsOneCharacter) {
  const std::string bad = "a\xFF\xC3z";
  EXPECT_FALSE(utf8_valid(bad));
  EXPECT_TRUE(utf8_valid("日本"));
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));  // an encoded surrogate
  // 0xFF can start no character and 0xC3 lacks its second byte, so each counts as one, beside a
  // and z.
  EXPECT_EQ(utf8_length(bad), 4u);
  EXPECT_EQ(utf8_cut(bad, 2), "a\xFF");
}

TEST(Trim, UnicodeAndAscii) {
  EXPECT_EQ(trim("  \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80会議\xE3\x80\x80"), "会議");  // ideographic spaces
  // The literals are split because a is a hex digit and would otherwise become part of the escape
  // before it.
  EXPECT_EQ(trim("\xC2\xA0" "a" "\xE2\x80\xA8"), "a");
  EXPECT_EQ(trim(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(trim_ascii(" \xE3\x80\x80x "), "\xE3\x80\x80x");
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Zoom.EXE \xC3\x89"), "zoom.exe \xC3\x89");  // É stays
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  // 0x40 and 0x60 differ by 0x20, just as A and a do, so folding by that bit without a check for
  // letters would make them equal.
  EXPECT_FALSE(ascii_iequals("@", "`"));  // one apart from the letters, not letters
}

TEST(Utf16, ConvertsAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"aé日\U0001F600"), "aé日\xF0\x9F\x98\x80");
  std::u16string lone = u"a";
  // Lone surrogates are pushed as code units because a string literal cannot name them by a
  // universal character name.
  lone.push_back(char16_t(0xD800));
  lone.push_back(u'b');
  lone.push_back(char16_t(0xDC00));
  EXPECT_EQ(utf16_to_utf8_lossy(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(lone), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(u"aé日\U0001F600"), "aé日\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("aé\xF0\x9F\x98\x80"), u"aé\U0001F600");
}

}  // namespace
}  // namespace vornu::text
