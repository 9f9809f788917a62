#include "core/meeting_detect/call_app_process.hpp"

#include <array>
#include <unordered_map>

#include "core/meeting_detect/call_app.hpp"

namespace vornu {
namespace {
constexpr int max_walk = 16;

using Index = std::unordered_map<std::uint32_t, const ProcessEntry*>;

Index index_of(std::span<const ProcessEntry> processes) {
  Index index;
  index.reserve(processes.size());
  for (const auto& p : processes) index.emplace(p.pid, &p);
  return index;
}

}  // namespace

std::vector<CallApp> active_call_apps(std::span<const std::uint32_t> holders, std::span<const ProcessEntry> processes,
                                      std::uint32_t own_pid) {
  Index index = index_of(processes);
  std::array<bool, call_app_names.size()> seen{};
  for (std::uint32_t current : holders) {
    for (int visited = 0; visited < max_walk && current != own_pid; ++visited) {
      auto it = index.find(current);
      if (it == index.end()) break;
      const ProcessEntry& entry = *it->second;
      if (CallApp app = call_app_kind(entry.exe_name); app != CallApp::None) {
        seen[static_cast<std::size_t>(app)] = true;
        break;
      }
      if (entry.parent_pid == 0 || entry.parent_pid == entry.pid) break;
      current = entry.parent_pid;
    }
  }
  std::vector<CallApp> apps;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) apps.push_back(static_cast<CallApp>(i));
  return apps;
}

std::optional<std::uint32_t> find_call_app_process(std::span<const std::uint32_t> holders,
                                                   std::span<const ProcessEntry> processes,
                                                   std::uint32_t own_pid) {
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
      auto it = index.find(current);
      if (it == index.end()) break;
      const ProcessEntry& entry = *it->second;
      bool is_call_app = call_app_kind(entry.exe_name) != CallApp::None;
      if (is_call_app) {
        found = entry.pid;
      } else if (found) {
        break;
      }
      if (entry.parent_pid == 0 || entry.parent_pid == entry.pid) break;
      if (visited >= max_walk) break;
      current = entry.parent_pid;
    }
    if (found) return found;
    if (!reached_own && !fallback) fallback = holder;
  }
  return fallback;
}

}  // namespace vornu
