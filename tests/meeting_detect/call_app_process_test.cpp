/*
 * Checks two lookups that climb from holder process ids through a table of names, pids and parent
 * pids. find_call_app_process answers with one pid, the top of a run of call app processes or else
 * a fallback holder, while active_call_apps answers with the apps themselves and has no fallback.
 * Both stop at our own pid and take in at most sixteen processes per holder, a limit the
 * chain_under tables probe from both sides.
 */
#include "core/meeting_detect/call_app_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vornu {
namespace {

// Kept clear of the other pids in the tables, which run from 0 to 116, so a walk meets it only in
// rows that mean to.
constexpr std::uint32_t own = 1000;

// A chain of `depth` plain processes under `top` (whose parent is `top_parent`); the holder is
// the deepest, pid 100 + depth.
std::vector<ProcessEntry> chain_under(std::string top, int depth) {
  std::vector<ProcessEntry> t{{top, 100, 1}, {"explorer.exe", 1, 0}};
  // Each parent is the pid just before, so child1.exe (101) hangs under `top` (100). Depth 15
  // makes holder 115 and a walk of sixteen processes, 115 down to 100; depth 16 puts `top` one
  // step too far.
  for (int i = 1; i <= depth; ++i) t.push_back({fmt::format("child{}.exe", i), std::uint32_t(100 + i), std::uint32_t(99 + i)});
  return t;
}

TEST(FindCallAppProcessTest, WalksUpToTheTopOfTheCallAppRun) {
  struct Case {
    const char* name;
    // Order matters only for the fallback: {90, 91} without an app gives 90, but in {90, 92} the
    // later holder is a call app and wins.
    std::vector<std::uint32_t> holders;
    // A parent of 0, a parent equal to the pid, or one with no entry (77 for slack.exe 50) ends
    // the run at that process.
    std::vector<ProcessEntry> table;
    // Empty when no holder is left to name: none given, only us, or a plain process started under
    // us. A holder the table lacks still comes back as its own pid.
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"renderer of a browser", {21}, {{"chrome.exe", 20, 1}, {"renderer.exe", 21, 20}, {"explorer.exe", 1, 0}}, 20},
      {"teams under teams", {31}, {{"ms-teams.exe", 30, 2}, {"ms-teams.exe", 31, 30}, {"svchost.exe", 2, 0}}, 30},
      {"call app without parent", {40}, {{"Zoom.exe", 40, 0}}, 40},
      {"call app that is its own parent", {41}, {{"Zoom.exe", 41, 41}}, 41},
      {"run ends at a missing parent", {51}, {{"slack.exe", 50, 77}, {"slack.exe", 51, 50}}, 50},
      {"run ends at our own process", {61}, {{"chrome.exe", 61, own}}, 61},
      {"below us is ignored", {71}, {{"helper.exe", 71, own}, {"vornu.exe", own, 1}}, std::nullopt},
      {"our own process skipped", {own, 81}, {{"vornu.exe", own, 1}, {"Zoom.exe", 81, 1}}, 81},
      {"first holder without app is the fallback", {90, 91}, {{"a.exe", 90, 1}, {"b.exe", 91, 1}}, 90},
      {"app of a later holder beats the fallback", {90, 92}, {{"a.exe", 90, 1}, {"Teams.exe", 92, 1}}, 92},
      {"holder missing from the table", {95}, {{"a.exe", 1, 0}}, 95},
      {"empty table: first holder that is not us", {own, 7, 8}, {}, 7},
      {"only us", {own}, {}, std::nullopt},
      {"nobody", {}, {{"Zoom.exe", 1, 0}}, std::nullopt},
      {"call app 15 levels up is found", {115}, chain_under("Teams.exe", 15), 100},
      {"call app 16 levels up is past the walk", {116}, chain_under("Teams.exe", 16), 116},
  };
  for (auto& c : cases) EXPECT_EQ(find_call_app_process(c.holders, c.table, own), c.want) << c.name;
}

TEST(FindCallAppProcessTest, ACycleInTheTableEndsAfterSixteenProcesses) {
  // Each names the other as parent, so only the cap on the walk ends it. Neither is a call app,
  // hence the fallback to holder 5.
  std::vector<ProcessEntry> t{{"a.exe", 5, 6}, {"b.exe", 6, 5}};
  EXPECT_EQ(find_call_app_process(std::vector<std::uint32_t>{5}, t, own), 5u);
}

TEST(ActiveCallAppsTest, FirstCallAppUpEachHoldersAncestryInValueOrder) {
  using A = std::vector<CallApp>;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> holders;
    std::vector<ProcessEntry> table;
    // Sorted by enum value, not by holder: {21, 30} reaches the browser first, yet Teams is listed
    // first.
    A want;
  } cases[] = {
      {"renderer of a browser", {21}, {{"chrome.exe", 20, 1}, {"renderer.exe", 21, 20}, {"explorer.exe", 1, 0}}, {CallApp::Browser}},
      {"teams and an edge renderer, in value order", {21, 30},
       {{"msedge.exe", 20, 1}, {"renderer.exe", 21, 20}, {"ms-teams.exe", 30, 1}}, {CallApp::Teams, CallApp::Browser}},
      {"the same app twice counts once", {30, 31}, {{"Zoom.exe", 30, 1}, {"zoom.exe", 31, 1}}, {CallApp::Zoom}},
      {"the first app up stops the walk", {31}, {{"slack.exe", 30, 1}, {"Zoom.exe", 31, 30}}, {CallApp::Zoom}},
      {"below us is ignored", {71}, {{"helper.exe", 71, own}, {"vornu.exe", own, 1}, {"Zoom.exe", 1, 0}}, {}},
      {"our own process never counts", {own}, {{"Zoom.exe", own, 1}}, {}},
      {"a call app right below us counts", {61}, {{"chrome.exe", 61, own}}, {CallApp::Browser}},
      {"holder missing from the table", {95}, {{"Zoom.exe", 1, 0}}, {}},
      {"a parent gone from the table ends the walk", {21}, {{"renderer.exe", 21, 20}, {"Zoom.exe", 1, 0}}, {}},
      {"an id listed twice: its first entry counts", {30}, {{"notepad.exe", 30, 1}, {"Zoom.exe", 30, 1}}, {}},
      {"an id listed twice: its first entry counts (call app)", {30}, {{"Zoom.exe", 30, 1}, {"notepad.exe", 30, 1}},
       {CallApp::Zoom}},
      {"walk ends at parent 0", {40}, {{"a.exe", 40, 0}, {"Zoom.exe", 0, 0}}, {}},
      {"walk ends at a process that is its own parent", {41}, {{"a.exe", 41, 41}}, {}},
      {"facetime is never detected", {50}, {{"FaceTime.exe", 50, 1}}, {}},
      {"a name with blanks is no call app", {51}, {{" Zoom.exe", 51, 1}}, {}},
      {"empty table", {7}, {}, {}},
      {"call app 15 levels up is found", {115}, chain_under("Teams.exe", 15), {CallApp::Teams}},
      {"call app 16 levels up is past the walk", {116}, chain_under("Teams.exe", 16), {}},
  };
  for (auto& c : cases) EXPECT_EQ(active_call_apps(c.holders, c.table, own), c.want) << c.name;
  // An index kept from call to call, over longer and shorter tables, answers the same.
  std::vector<const ProcessEntry*> index;
  for (auto& c : cases) EXPECT_EQ(active_call_apps(c.holders, c.table, own, index), c.want) << c.name << ", index kept";
  // Backwards, the tables shrink from 18 entries to 17 to none, so nothing a longer table left in
  // the index may leak into a shorter one.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
    EXPECT_EQ(active_call_apps(it->holders, it->table, own, index), it->want) << it->name << ", index kept, backwards";
  std::vector<ProcessEntry> cycle{{"a.exe", 5, 6}, {"b.exe", 6, 5}};
  // The same cycle as above gives an empty list here, since a holder without an app adds nothing.
  EXPECT_EQ(active_call_apps(std::vector<std::uint32_t>{5}, cycle, own), A{});
}

}  // namespace
}  // namespace vornu
