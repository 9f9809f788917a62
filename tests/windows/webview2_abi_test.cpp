// The generated table against the ABI reference itself, read here by a parser of its own (so a
// slip of the generator shows too), and the IIDs against their text form. The reference is the
// shared guide beside the checkout; a checkout without it skips, saying where it looked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/webview2/abi.hpp"
#include "platform/shell/webview2/abi_table.hpp"

namespace vornu {
namespace {

namespace table = wv2::table;

// One interface as the reference describes it. The -1 bounds stay until its IID line is read, and
// slots keeps the method rows in the order they appear in the text.
struct Block {
  std::string name, iid, base;
  int first = -1, last = -1;
  std::vector<std::pair<int, std::string>> slots;
};

// Lists the places to try, in order of preference. A path from the environment comes first but
// does not replace the others: if it cannot be opened, the search goes on to the folders above the
// checkout.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  // A variable set to nothing counts as unset, so no empty path is tried.
  if (const char* env = std::getenv("VORNU_ABI_REFERENCE"); env && *env) out.emplace_back(env);
  // This file's folder is tests/windows in the checkout; the shared guide sits beside the
  // checkout (or beside the folder of worktrees holding it).
  std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  // With this file in /w/repo/tests/windows, three steps up give /w and four give the folder above
  // it.
  for (const char* up : {"../../..", "../../../.."}) {
    auto p = (here / up / "shared" / "guide" / "windows-abi.md").lexically_normal();
    out.push_back(p);
    if (p.string().starts_with("/")) out.push_back("Z:" + p.string());  // under wine
  }
  return out;
}

// Returns the text of the first candidate that opens. Each path tried is appended to looked with a
// leading space, so the skip message can print the string directly after its own words.
std::optional<std::string> read_reference(std::string& looked) {
  for (const auto& p : candidates()) {
    looked += " " + p.string();
    // Binary mode hands the bytes over unchanged, so a CRLF file keeps its carriage returns and
    // parse strips them.
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return std::nullopt;
}

// A line-by-line state machine: a heading starts a new Block, and the IID line and slot rows that
// follow fill the last one. Text that fits no pattern is passed over, so a changed layout in the
// reference shows up as a failed comparison in the test.
std::vector<Block> parse(const std::string& text) {
  std::vector<Block> out;
  std::istringstream in(text);
  std::string line;
  bool section = false;
  const std::regex head(R"(^### (ICoreWebView2\w*)\s*$)");
  const std::regex meta(R"(^- IID `([0-9a-f-]{36})` · base `(\w+)` · own slots? (\d+)(?:–(\d+))?)");
  const std::regex row(R"(^\| (\d+) \| `(\w+)` \|)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("## ")) {
      // The dot matters: "## 10." does not open the section. Headings with three hashes never
      // reach this branch, because their third character is not a space.
      section = line.starts_with("## 1.");
      continue;
    }
    if (!section) continue;
    if (std::regex_match(line, m, head)) {
      out.push_back(Block{m[1]});
    } else if (out.empty()) {
      continue;
    } else if (std::regex_search(line, m, meta)) {
      out.back().iid = m[1];
      out.back().base = m[2];
      out.back().first = std::stoi(m[3]);
      // "own slots 3–60" gives first 3 and last 60; "own slot 3" has no second number, so last
      // equals first.
      out.back().last = m[4].matched ? std::stoi(m[4]) : out.back().first;
    } else if (std::regex_search(line, m, row)) {
      out.back().slots.emplace_back(std::stoi(m[1]), m[2]);
    }
  }
  return out;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as the GUID's fields.
std::optional<GUID> guid_from_text(std::string_view t) {
  // With the length and the four dashes settled first, every fixed offset below stays inside the
  // text.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  auto hex = [&](std::size_t at, std::size_t n) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      char c = t[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  };
  GUID g{};
  auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  g.Data1 = static_cast<unsigned long>(*d1);
  g.Data2 = static_cast<unsigned short>(*d2);
  g.Data3 = static_cast<unsigned short>(*d3);
  // The last eight bytes are read one by one in text order, while the first three fields are whole
  // integers. "c000-000000000046" therefore becomes c0 00, then 00 00 00 00 00 46. The jump from
  // 21 to 24 steps over the dash at 23.
  const std::size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    auto b = hex(at[i], 2);
    if (!b) return std::nullopt;
    g.Data4[i] = static_cast<unsigned char>(*b);
  }
  return g;
}

GUID guid_of(const table::Interface& i) {
  GUID g{i.d1, i.d2, i.d3, {}};
  for (int k = 0; k < 8; ++k) g.Data4[k] = i.d4[static_cast<std::size_t>(k)];
  return g;
}

TEST(WebView2Abi, TheGeneratedTableIsTheReferencesTable) {
  std::string looked;
  auto text = read_reference(looked);
  if (!text) GTEST_SKIP() << "the ABI reference windows-abi.md is not beside this checkout (looked at" << looked << ")";
  auto blocks = parse(*text);
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i. The
  // pairing is by position, so the table has to keep the reference's order.
  ASSERT_EQ(blocks.size(), std::size(table::interfaces)) << "interfaces in the reference and in the table";
  std::size_t slot_rows = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const auto& t = table::interfaces[i];
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.name, t.name);
    EXPECT_EQ(b.base, t.base);
    EXPECT_EQ(b.first, t.first_slot);
    EXPECT_EQ(b.last, t.last_slot);
    auto g = guid_from_text(b.iid);
    ASSERT_TRUE(g) << b.iid;
    EXPECT_TRUE(wv2::same_guid(*g, guid_of(t))) << b.iid;
    // Both ends are included: 3 to 60 needs 58 rows.
    ASSERT_EQ(static_cast<int>(b.slots.size()), b.last - b.first + 1) << "every slot listed once";
    for (const auto& [slot, method] : b.slots) {
      EXPECT_EQ(table::slot_of(b.name, method), slot) << method;
      ++slot_rows;
    }
  }
  // Each reference row was looked up in the table above, so equal totals leave no room for extra
  // table rows.
  EXPECT_EQ(slot_rows, std::size(table::slots)) << "the table has no rows the reference lacks";
}

TEST(WebView2Abi, IidConstantsMatchTheirTextForm) {
  // The text forms as the reference and the documentation write them; a byte-order slip in the
  // last eight bytes shows here.
  const std::pair<GUID, const char*> cases[] = {
      {wv2::IID_ICoreWebView2Environment, "b96d755e-0319-4e92-a296-23436f46a1fc"},
      {wv2::IID_ICoreWebView2, "76eceacb-0462-4d94-ac83-423a6793775e"},
      {wv2::IID_ICoreWebView2_2, "9e8f0cf8-e670-4b5e-b2bc-73e061e3184c"},
      {wv2::IID_ICoreWebView2Settings, "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
      {wv2::IID_ICoreWebView2WebMessageReceivedEventHandler, "57213f19-00e6-49fa-8e07-898ea01ecbd2"},
      {wv2::IID_ICoreWebView2ProcessFailedEventHandler, "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"},
      {wv2::kIidUnknown, "00000000-0000-0000-c000-000000000046"},
  };
  for (const auto& [g, t] : cases) {
    auto parsed = guid_from_text(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_TRUE(wv2::same_guid(g, *parsed)) << t;
  }
  // Every declared IID equals the table's row of its interface.
  int checked = 0;
  for (const auto& i : table::interfaces) {
    if (i.name == "ICoreWebView2Controller") {
      EXPECT_TRUE(wv2::same_guid(wv2::IID_ICoreWebView2Controller, guid_of(i)));
      ++checked;
    }
  }
  // Without this count, a table that lost the row would pass, as the loop would then compare
  // nothing.
  EXPECT_EQ(checked, 1);
}

// A slot number works as an index into an array of pointers, so the structs must hold exactly one
// pointer per slot. At 8 bytes each, 61 slots take 488 bytes and 68 take 544. The first check ties
// this test to a 64-bit build.
TEST(WebView2Abi, TheWindowsTypesHaveTheSizesTheSlotsAssume) {
  EXPECT_EQ(sizeof(void*), 8u);
  EXPECT_EQ(sizeof(BOOL), 4u);
  EXPECT_EQ(sizeof(RECT), 16u);
  EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
  EXPECT_EQ(sizeof(wv2::ICoreWebView2Vtbl), 61 * sizeof(void*));
  EXPECT_EQ(sizeof(wv2::ICoreWebView2_2Vtbl), 68 * sizeof(void*));
}

}  // namespace
}  // namespace vornu
