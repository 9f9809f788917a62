/*
 * Traces process ids upwards through their parents to find the call applications behind them. One
 * search gathers the set of applications, the other picks a single process id; both look entries
 * up in a sorted index of pointers into the caller's process table, so that table must stay in
 * place while the index is used.
 */
#include "core/meeting_detect/call_app_process.hpp"

#include <array>
#include <algorithm>
#include <vector>

#include "core/meeting_detect/call_app.hpp"

namespace vornu {
namespace {
// Bounds the entries examined per holder, the holder itself included, so parent links that form a
// loop (5 to 8 to 5) still end.
constexpr int max_walk = 16;

// The entries by process id; of an id listed twice the first entry counts. A sorted array:
// at most one allocation per pass, where a hash map made one per process.
using Index = std::vector<const ProcessEntry*>;

void index_into(std::span<const ProcessEntry> processes, Index& index) {
  index.clear();
  // Clearing keeps the capacity, so a reused index allocates again only when the table outgrows
  // it.
  index.reserve(processes.size());
  for (const auto& p : processes) index.push_back(&p);
  // Entries of one id stay in table order (their addresses' order), without the buffer a
  // stable sort takes.
  std::sort(index.begin(), index.end(),
            [](const ProcessEntry* a, const ProcessEntry* b) { return a->pid < b->pid || (a->pid == b->pid && a < b); });
}

Index index_of(std::span<const ProcessEntry> processes) {
  Index index;
  index_into(processes, index);
  return index;
}

const ProcessEntry* lookup(const Index& index, std::uint32_t pid) {
  // Lands on the first of several equal ids, which the address tie-break made the earliest in the
  // table.
  auto it = std::lower_bound(index.begin(), index.end(), pid, [](const ProcessEntry* e, std::uint32_t id) { return e->pid < id; });
  return it != index.end() && (*it)->pid == pid ? *it : nullptr;
}

}  // namespace

std::vector<CallApp> active_call_apps(std::span<const std::uint32_t> holders, std::span<const ProcessEntry> processes,
                                      std::uint32_t own_pid) {
  Index index;
  return active_call_apps(holders, processes, own_pid, index);
}

std::vector<CallApp> active_call_apps(std::span<const std::uint32_t> holders, std::span<const ProcessEntry> processes,
                                      std::uint32_t own_pid, Index& index) {
  // Returns before the index is rebuilt, so it may still point into an earlier table.
  if (holders.empty()) return {};
  index_into(processes, index);
  std::array<bool, call_app_names.size()> seen{};
  for (std::uint32_t current : holders) {
    for (int visited = 0; visited < max_walk && current != own_pid; ++visited) {
      const ProcessEntry* found_entry = lookup(index, current);
      if (!found_entry) break;
      const ProcessEntry& entry = *found_entry;
      if (CallApp app = call_app_kind(entry.exe_name); app != CallApp::None) {
        seen[static_cast<std::size_t>(app)] = true;
        break;
      }
      if (entry.parent_pid == 0 || entry.parent_pid == entry.pid) break;
      current = entry.parent_pid;
    }
  }
  std::vector<CallApp> apps;
  // Walking the flags gives each application once, in ascending enum order, whatever the order of
  // holders.
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) apps.push_back(static_cast<CallApp>(i));
  return apps;
}

std::optional<std::uint32_t> find_call_app_process(std::span<const std::uint32_t> holders,
                                                   std::span<const ProcessEntry> processes,
                                                   std::uint32_t own_pid) {
  if (holders.empty()) return std::nullopt;
  Index index = index_of(processes);

  std::optional<std::uint32_t> fallback;
  for (std::uint32_t holder : holders) {
    std::optional<std::uint32_t> found;  // last call-application process of the current run
    bool reached_own = false;
    std::uint32_t current = holder;
    for (int visited = 1;; ++visited) {
      if (current == own_pid) {
        reached_own = true;
        break;
      }
      const ProcessEntry* found_entry = lookup(index, current);
      if (!found_entry) break;
      const ProcessEntry& entry = *found_entry;
      bool is_call_app = call_app_kind(entry.exe_name) != CallApp::None;
      if (is_call_app) {
        // Overwritten while the run of call applications goes on, so the topmost wins: chrome.exe
        // 30 under chrome.exe 20 under explorer.exe 10 gives 20.
        found = entry.pid;
      } else if (found) {
        break;
      }
      if (entry.parent_pid == 0 || entry.parent_pid == entry.pid) break;
      if (visited >= max_walk) break;
      current = entry.parent_pid;
    }
    if (found) return found;
    // Used only if no holder leads to a call application; holders descending from our own process
    // don't qualify.
    if (!reached_own && !fallback) fallback = holder;
  }
  return fallback;
}

}  // namespace vornu
