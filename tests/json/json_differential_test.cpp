// Compares the strict reader with nlohmann/json on generated documents and on damaged
// copies of them: both must accept and refuse the same texts, and read the same values.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "core/json/json.hpp"

namespace vornu::json {
namespace {

// Writes random but valid JSON by appending to one string as it descends. The choices all draw on
// the one seeded engine, so a seed repeats its documents in order with the same standard library.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1. Callers pass their table's length as a literal,
  // which has to change along with the table.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static constexpr const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += spaces[pick(7)];
  }

  // Pieces are JSON source text, escapes still spelled out. The surrogate pair is a single piece,
  // so a string can't end up with half of it.
  void string(std::string& out) {
    static constexpr const char* parts[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u0041",
                                            "\\u00e9", "\\ud83d\\ude00", "é", "日本", "\xF0\x9F\x98\x80", "\\u0000"};
    out.push_back('"');
    for (int n = pick(6); n > 0; --n) out += parts[pick(15)];
    out.push_back('"');
  }

  // Includes the largest 32-bit and 64-bit unsigned values, a negative zero and both exponent
  // spellings.
  void number(std::string& out) {
    static constexpr const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "1e5", "-2.5E-3", "1E+2",
                                              "4294967295", "18446744073709551615", "0.000001", "123456789"};
    out += numbers[pick(12)];
  }

  void value(std::string& out, int depth) {
    // From depth 7 on, the draw stops short of the array and object cases, which ends the
    // recursion: at most seven containers nest.
    int kind = depth > 6 ? pick(5) : pick(7);
    switch (kind) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: number(out); break;
      case 3:
      case 4: string(out); break;
      case 5: {
        out.push_back('[');
        ws(out);
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        ws(out);
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          ws(out);
          // Names aren't kept unique. One string in six is empty, so an object can well repeat a
          // name.
          string(out);
          ws(out);
          out.push_back(':');
          ws(out);
          value(out, depth + 1);
          ws(out);
        }
        out.push_back('}');
      }
    }
  }

  std::mt19937 rng_;
};

// Damages a text in one place: a byte replaced, removed or inserted.
std::string damage(std::string text, std::mt19937& rng) {
  // Mostly bytes that carry meaning in JSON, plus a control character and bytes that break UTF-8.
  static constexpr char bytes[] = {',', ']', '}', '[', '{', '"', '\\', ':', '0', '1', '.', 'e', '-', ' ',
                                   '\x01', '\x7f', '\xC3', '\xFF', '/', '*', 'u', 'n', 't'};
  // An empty text has no position to pick, and size() - 1 would wrap around.
  if (text.empty()) return text;
  std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
  std::uniform_int_distribution<std::size_t> byte(0, sizeof bytes - 1);
  switch (rng() % 3) {
    // The new byte may equal the old one, so a damaged text can still be valid.
    case 0: text[at(rng)] = bytes[byte(rng)]; break;
    case 1: text.erase(at(rng), 1); break;
    default: text.insert(at(rng), 1, bytes[byte(rng)]);
  }
  return text;
}

nlohmann::json reference(std::string_view text, bool& ok) {
  // With exceptions off, a refused text comes back as a discarded value, which is what `ok`
  // reports.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
  ok = !j.is_discarded();
  return j;
}

TEST(Differential, GeneratedDocumentsReadLikeTheReference) {
  Generator gen(12345);
  for (int i = 0; i < 3000; ++i) {
    const auto text = gen.document();
    bool ok = false;
    auto want = reference(text, ok);
    // Tests the generator itself: a text the reference refuses would make the comparison below
    // meaningless.
    ASSERT_TRUE(ok) << text;
    auto got = parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text;
    // The compact rewrite reads back, in the reference, as the same value.
    bool again_ok = false;
    // The two libraries' value types can't be compared directly, so the reader's result is written
    // out and read by the reference.
    auto again = reference(write(*got, Layout::Compact), again_ok);
    ASSERT_TRUE(again_ok) << write(*got, Layout::Compact);
    EXPECT_EQ(again, want) << text;
    // And the pretty rewrite reads back, here, as the same document.
    auto pretty = parse(write(*got, Layout::Pretty));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, *got);
  }
}

TEST(Differential, DamagedDocumentsAreAcceptedAndRefusedLikeTheReference) {
  Generator gen(777);
  std::mt19937 rng(99);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    auto text = damage(gen.document(), rng);
    if (text.starts_with("\xEF\xBB\xBF")) continue;  // the reference skips a byte order mark
    bool ok = false;
    (void)reference(text, ok);
    auto got = parse(text);
    // Compares acceptance alone, not values. A mismatch doesn't stop the loop, so one run lists
    // them all.
    EXPECT_EQ(got.has_value(), ok) << text << (got ? "" : ": " + got.error().text);
    refused += ok ? 0 : 1;
  }
  EXPECT_GT(refused, 5000);  // the damage does reach the reader's refusals
}

}  // namespace
}  // namespace vornu::json
