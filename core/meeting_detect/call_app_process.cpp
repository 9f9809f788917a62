#include "core/meeting_detect/call_app_process.hpp"

#include <unordered_map>

#include "core/meeting_detect/call_app.hpp"

namespace vornu {
namespace {
constexpr int max_walk = 16;
}

std::optional<std::uint32_t> find_call_app_process(std::span<const std::uint32_t> holders,
                                                   std::span<const ProcessEntry> processes,
                                                   std::uint32_t own_pid) {
  std::unordered_map<std::uint32_t, const ProcessEntry*> index;
  index.reserve(processes.size());
  for (const auto& p : processes) index.emplace(p.pid, &p);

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
