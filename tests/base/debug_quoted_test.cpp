// The quoted form that event and failure texts take in log lines.
#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace vornu::testing {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"48000 Hz / 1 ch", R"("48000 Hz / 1 ch")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"Mikrofon — Größe", R"("Mikrofon — Größe")"},  // UTF-8 passes untouched
  };
  for (auto& c : cases) EXPECT_EQ(text::debug_quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vornu::testing
