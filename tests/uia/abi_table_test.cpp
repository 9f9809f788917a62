// The committed UI Automation ABI numbers (platform/uia/windows/abi_table.hpp, which the Windows
// declarations are checked against when compiling) against the ABI reference they were made
// from, when a checkout has the reference beside it; without it there is nothing to compare.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/uia/windows/abi_table.hpp"

namespace vornu {
namespace {

namespace abi = platform::uia::windows::abi;

// Tries two places for the reference, beside the source directory and one level further up, and
// returns the first that opens. The bytes are read as they stand. An empty optional makes the
// comparing test skip rather than fail.
std::optional<std::string> reference_text() {
  const std::filesystem::path source(VORNU_SOURCE_DIR);
  for (const auto& p : {source / ".." / "shared" / "guide" / "windows-abi.md",
                        source / ".." / ".." / "shared" / "guide" / "windows-abi.md"}) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return std::nullopt;
}

// The result starts at `open` itself, so the heading is part of it, and stops just before `close`.
// Without `close` it runs to the end of the text; without `open` it is empty, which the caller
// takes as a missing section.
std::string between(const std::string& s, std::string_view open, std::string_view close) {
  const auto a = s.find(open);
  if (a == std::string::npos) return {};
  const auto b = s.find(close, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The text between the first two backquotes after `from`.
std::string backquoted(std::string_view line, std::size_t from = 0) {
  // `from` may be npos, as when the caller's search for "base" finds nothing; the search then
  // fails too and the result is empty.
  const auto a = line.find('`', from);
  if (a == std::string_view::npos) return {};
  const auto b = line.find('`', a + 1);
  // With no closing backquote the count comes out huge, and substr cuts it to the rest of the
  // line.
  return std::string(line.substr(a + 1, b - a - 1));
}

// The names are held through pointers because a growing vector moves its elements, and a short
// string moved that way would leave the views in `interfaces` dangling. Moving the whole struct
// keeps them valid.
struct Reference {
  std::map<std::string, abi::Interface> interfaces;  // views into `names`
  std::map<std::pair<std::string, std::string>, int> slots;
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<std::string>> names;
};

// Stores the string in `names` and returns a view of it, good for as long as `r` keeps its
// entries.
std::string_view keep(Reference& r, std::string s) { return *r.names.emplace_back(std::make_unique<std::string>(std::move(s))); }

// Reads the section line by line, with `current` naming the interface whose heading came last. IID
// lines and table rows are filed under it, so a row before the first such heading is passed over.
Reference parse(const std::string& section) {
  Reference r;
  std::istringstream in(section);
  std::string line, current;
  while (std::getline(in, line)) {
    r.lines.push_back(line);
    if (line.rfind("### IUIAutomation", 0) == 0) {
      current = line.substr(4);
      continue;
    }
    // Another heading of this level ends the interface, or the rows below it would be filed under
    // the wrong owner.
    if (line.rfind("### ", 0) == 0) current.clear();
    if (current.empty()) continue;
    if (line.rfind("- IID `", 0) == 0) {
      // The IID is the first backquoted text on the line, the base the first one after the word
      // "base". Slots 3 to 2 are an empty range, kept when the line names no own slots.
      abi::Interface i{keep(r, current), keep(r, backquoted(line, line.find("base"))), keep(r, backquoted(line)), 3, 2};
      if (auto own = line.find("own slot"); own != std::string::npos) {
        const auto digits = line.find_first_of("0123456789", own);
        std::size_t used = 0;
        i.first_slot = std::stoi(line.substr(digits), &used);
        i.last_slot = i.first_slot;
        // The three bytes are an en dash in UTF-8. "own slots 3–5" gives first 3 and, after the
        // dash, last 5; a single number leaves both ends equal.
        if (line.compare(digits + used, 3, "\xE2\x80\x93") == 0) i.last_slot = std::stoi(line.substr(digits + used + 3));
      }
      r.interfaces[current] = i;
      continue;
    }
    // "| 10 | `Method` |" or "| 20 | 52 | `Property` |"
    int a = 0, b = 0;
    char name[128];
    // A property row gives two getters: "| 20 | 52 | `Name` |" files get_CurrentName at 20 and
    // get_CachedName at 52. A method row stops this pattern at its second number, so the next one
    // is tried. The width of 127 leaves room for the terminating zero.
    if (std::sscanf(line.c_str(), "| %d | %d | `%127[A-Za-z0-9_]` |", &a, &b, name) == 3) {
      r.slots[{current, std::string("get_Current") + name}] = a;
      r.slots[{current, std::string("get_Cached") + name}] = b;
    } else if (std::sscanf(line.c_str(), "| %d | `%127[A-Za-z0-9_]` |", &a, name) == 2) {
      r.slots[{current, name}] = a;
    }
  }
  return r;
}

TEST(UiaAbiTable, MatchesTheReferenceItWasMadeFrom) {
  const auto text = reference_text();
  if (!text) GTEST_SKIP() << "no shared/guide/windows-abi.md beside this checkout: nothing to compare the table with";
  const std::string section = between(*text, "## 4. UI Automation", "## 5.");
  ASSERT_FALSE(section.empty()) << "the reference has no UI Automation section";
  const Reference ref = parse(section);

  // The counts are compared first because the loop looks up table entries in the reference, which
  // alone would not show an interface that the table lacks.
  ASSERT_EQ(ref.interfaces.size(), abi::interfaces.size());
  for (const auto& i : abi::interfaces) {
    auto it = ref.interfaces.find(std::string(i.name));
    ASSERT_NE(it, ref.interfaces.end()) << i.name;
    EXPECT_EQ(it->second.iid, i.iid) << i.name;
    EXPECT_EQ(it->second.base, i.base) << i.name;
    EXPECT_EQ(it->second.first_slot, i.first_slot) << i.name;
    EXPECT_EQ(it->second.last_slot, i.last_slot) << i.name;
  }
  EXPECT_EQ(ref.slots.size(), abi::slots.size());
  for (const auto& s : abi::slots) {
    auto it = ref.slots.find({std::string(s.owner), std::string(s.method)});
    ASSERT_NE(it, ref.slots.end()) << s.owner << "::" << s.method;
    EXPECT_EQ(it->second, s.slot) << s.owner << "::" << s.method;
  }
  // A class's row, and every number on a line that names it, as the reference writes it.
  const auto line_with = [&](std::string_view name) -> std::string {
    // The backquotes on both sides make the match exact, so a name that begins another one does
    // not find the longer one's line. The first such line wins.
    for (const auto& l : ref.lines) {
      if (l.find(fmt::format("`{}`", name)) != std::string::npos) return l;
    }
    return {};
  };
  for (const auto& c : abi::classes) EXPECT_NE(line_with(c.name).find(c.clsid), std::string::npos) << c.name;
  for (const auto& n : abi::numbers) {
    const std::string l = line_with(n.name);
    // The reference may write a number in either form: 10000 passes as 0x00002710 or as 10000.
    const bool found = l.find(fmt::format("0x{:08X}", n.value)) != std::string::npos ||
                       l.find(fmt::format("{}", n.value)) != std::string::npos;
    EXPECT_TRUE(found) << n.name << " " << n.value << " in: " << l;
  }
}

// Each method at one slot of one interface, each interface's own slots filled exactly once.
TEST(UiaAbiTable, EveryInterfaceFillsItsSlotsOnce) {
  // Compares the table with itself and needs no reference. For slots 3 to 5 the sorted list must
  // be 3, 4, 5; a gap (3, 5) and a duplicate (3, 4, 4, 5) both fail.
  for (const auto& i : abi::interfaces) {
    std::vector<int> seen;
    for (const auto& s : abi::slots) {
      if (s.owner == i.name) seen.push_back(s.slot);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> want;
    for (int k = i.first_slot; k <= i.last_slot; ++k) want.push_back(k);
    EXPECT_EQ(seen, want) << i.name;
  }
}

}  // namespace
}  // namespace vornu
