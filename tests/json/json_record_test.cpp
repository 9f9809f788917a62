/*
 * Decodes JSON into plain structs through Record, a list of named fields with their destinations,
 * and checks the values or the exact error text. A Sample goes through read_sample, which parses,
 * describes the fields and reads them in one go; its entries are decoded in turn by the Decode
 * specialisation for Entry. A table covers the default rules, and the later tests change the form
 * options, plug in a reader for one field and use the one-step read_text. The error texts are
 * compared whole, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace vornu::json {
namespace {

struct Entry {
  std::string id;
  std::int64_t at = 0;
  bool spent = false;
  bool operator==(const Entry&) const = default;
};

// The field types bring in different null rules: an optional takes null as no value, while the
// vector refuses null even though its key may be missing.
struct Sample {
  std::uint32_t version = 0;
  std::optional<std::string> name;
  std::vector<Entry> entries;
  std::map<std::string, std::string> versions;
  std::optional<double> lag;
  Value any;
};

}  // namespace

// The unnamed namespace is closed before this and opened again after it, because a specialisation
// has to stand in a namespace that encloses the primary template. It also has to come before
// read_sample, which is the first to need it.
template <>
struct Decode<Entry> {
  static Result<void> read(const Value& v, Entry& out) {
    // The order of these calls counts as well as the names: an entry may come as an array, and
    // ["b",7,true] fills id, at and spent in turn.
    return Record("Entry").required("id", out.id).required("at", out.at).optional("spent", out.spent).read(v);
  }
};

namespace {

// Returns the first failure, whether from the parse or from the record, as the same error type.
// The read fills s in place, and a partly filled s is dropped when it fails.
Result<Sample> read_sample(std::string_view text, RecordForm form = {}) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  Sample s;
  auto r = Record("Sample", form)
               .required("version", s.version)
               .optional("name", s.name)
               .optional("entries", s.entries)
               .optional("versions", s.versions)
               .optional("lag", s.lag)
               .optional("any", s.any)
               .read(*v);
  if (!r) return std::unexpected(r.error());
  return s;
}

struct RecordCase {
  std::string text;
  std::optional<std::string> error;  // none: the read succeeds
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.text; }
};

class RecordRules : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordRules, Outcome) {
  const auto& c = GetParam();
  auto s = read_sample(c.text);
  if (!c.error) {
    EXPECT_TRUE(s) << c.text << ": " << s.error().text;
  } else {
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text, *c.error) << c.text;
  }
}

// All rows use the default form. Unknown keys are skipped, even repeated ones, but a repeated
// known key is an error although its second value is null. A number of the wrong form is an
// invalid type, one out of range an invalid value: 4294967296 is one past the u32 limit. Arrays
// may stop early once the required first element is there, so [1] passes and [] does not.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordRules,
    ::testing::Values(
        RecordCase{R"({"version":1})", {}},
        RecordCase{R"({"version":1,"unknown":[1,{"x":[]}],"unknown":2})", {}},
        RecordCase{R"({"version":1,"name":null,"lag":null})", {}},
        RecordCase{R"({"version":1,"any":null})", {}},
        RecordCase{R"({"version":4294967295})", {}},
        RecordCase{R"({"version":1,"lag":2})", {}},
        RecordCase{R"({"name":"x"})", "missing field `version`"},
        RecordCase{R"({"version":1,"version":1})", "duplicate field `version`"},
        RecordCase{R"({"version":1,"name":"a","name":null})", "duplicate field `name`"},
        RecordCase{R"({"version":null})", "invalid type: null, expected u32"},
        RecordCase{R"({"version":4.0})", "invalid type: floating point `4.0`, expected u32"},
        RecordCase{R"({"version":4e0})", "invalid type: floating point `4.0`, expected u32"},
        RecordCase{R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        RecordCase{R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        RecordCase{R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
        RecordCase{R"({"version":1,"name":true})", "invalid type: boolean `true`, expected a string"},
        RecordCase{R"({"version":1,"entries":null})", "invalid type: null, expected a sequence"},
        RecordCase{R"({"version":1,"entries":[{"id":"a"}]})", "missing field `at`"},
        RecordCase{R"({"version":1,"entries":[{"id":"a","at":1,"at":2}]})", "duplicate field `at`"},
        RecordCase{R"({"version":1,"entries":[{"id":"a","at":1.5}]})",
                   "invalid type: floating point `1.5`, expected i64"},
        RecordCase{R"({"version":1,"entries":[{"id":"a","at":9223372036854775808}]})",
                   "invalid value: integer `9223372036854775808`, expected i64"},
        RecordCase{R"({"version":1,"entries":["a"]})", "invalid type: string \"a\", expected struct Entry"},
        RecordCase{R"({"version":1,"versions":{"w":1}})", "invalid type: integer `1`, expected a string"},
        RecordCase{R"({"version":1,"lag":"x"})", "invalid type: string \"x\", expected f64"},
        RecordCase{R"("text")", "invalid type: string \"text\", expected struct Sample"},
        RecordCase{R"(null)", "invalid type: null, expected struct Sample"},
        RecordCase{R"(5)", "invalid type: integer `5`, expected struct Sample"},
        // Positional form.
        RecordCase{R"([1])", {}},
        RecordCase{R"([1,"n",[],{},1.5,null])", {}},
        RecordCase{R"([])", "invalid length 0, expected struct Sample with 6 elements"},
        RecordCase{R"([1,null,[],{},1.5,null,7])", "invalid length 7, expected fewer elements in array"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Both entry forms appear in one array: the object leaves out spent, which keeps its false, and
// has an unknown x that is skipped. The integer 2 is good enough for the double lag.
TEST(Record, ReadsValuesAndKeepsDefaultsForMissingKeys) {
  auto s = read_sample(
      R"({"entries":[{"id":"a","at":-5,"x":1},["b",7,true]],"versions":{"w":"1","w":"2"},"version":3,"lag":2,"any":{"k":[1]}})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->version, 3u);
  EXPECT_FALSE(s->name);
  ASSERT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->entries[0], (Entry{"a", -5, false}));
  EXPECT_EQ(s->entries[1], (Entry{"b", 7, true}));
  EXPECT_EQ(s->versions.at("w"), "2");  // a repeated map key keeps the last value
  EXPECT_EQ(s->lag, 2.0);
  EXPECT_EQ(write(s->any, Layout::Compact), R"({"k":[1]})");
}

TEST(Record, PositionalFormReadsInFieldOrder) {
  // Four elements reach as far as versions; lag and any come after them and keep their defaults.
  auto s = read_sample(R"([9,"n",[],{"a":"b"}])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 9u);
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->versions.at("a"), "b");
  EXPECT_FALSE(s->lag);
}

TEST(Record, FormOptions) {
  RecordForm exact{.positional = Positional::Exact};
  // Exact asks for all six elements, so optional fields without a value have to be written as
  // null; one element, enough by default, is now a length error.
  EXPECT_TRUE(read_sample(R"([1,null,[],{},null,null])", exact));
  EXPECT_EQ(read_sample(R"([1])", exact).error().text, "invalid length 1, expected struct Sample with 6 elements");

  RecordForm refused{.positional = Positional::Refused};
  EXPECT_EQ(read_sample(R"([1])", refused).error().text, "invalid type: sequence, expected struct Sample");

  RecordForm last{.duplicates = Duplicates::KeepLast};
  // The first version is a string and would not decode as u32, yet the read succeeds: a value
  // replaced by a later one with the same key does not make it fail.
  auto s = read_sample(R"({"version":"bad","name":"a","version":2,"name":"b"})", last);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->version, 2u);
  EXPECT_EQ(s->name, "b");
}

TEST(Record, CustomFieldReader) {
  auto v = parse(R"({"phase":{"done":null}})");
  ASSERT_TRUE(v);
  std::string phase;
  auto r = Record("X")
               .field("phase", true,
                      [&](const Value& p) -> Result<void> {
                        // Accepts an object with exactly one member whose value is null and takes
                        // the key as the result, so {"done":null} gives done. The kind is tested
                        // first because as_object is called right after it.
                        if (p.is_object() && p.as_object().size() == 1 && p.as_object()[0].value.is_null()) {
                          phase = p.as_object()[0].key;
                          return {};
                        }
                        return std::unexpected(invalid_type(p, "a phase"));
                      })
               .read(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(phase, "done");
}

TEST(ReadText, ParsesAndDecodes) {
  EXPECT_EQ(read_text<std::vector<std::uint32_t>>("[1, 2]"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(read_text<std::vector<std::uint32_t>>("[1, 2,]"));
  auto none = read_text<std::optional<bool>>(" null ");
  // There are two layers here: the outer result says that the read worked, the inner optional is
  // empty because the text was null.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vornu::json
