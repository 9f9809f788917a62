#pragma once
// A simulated UI Automation and window system behind WindowSystem: top-level windows of given
// processes, each with element trees that replace one another at given instants, on a clock the
// test advances (each call may cost simulated time), and faults a test scripts per call.
// Trees may be hostile: generated children by the million, chains of any depth, and a broken
// provider that lists an ancestor again as a child.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uia/automation.hpp"

namespace vornu::platform::uia::sim {

// The six text properties, in the order of a cache request after the control type.
enum class Text : std::uint8_t { Name, AutomationId, ClassName, LocalizedControlType, HelpText, FrameworkId };
inline constexpr std::size_t text_count = 6;

struct SimNode {
  std::int32_t control_type = 50033;  // Pane
  std::array<std::optional<std::u16string>, text_count> texts;
  std::optional<std::u16string> value;  // the value pattern; none: not supported
  std::vector<std::shared_ptr<SimNode>> children;
  // Made when read: that many "Text" children named "item {i}" after `children`.
  std::size_t generated_children = 0;
  // Made when read: a chain of that many nested panes below this node.
  std::size_t chain_depth = 0;
  // A broken provider: this node lists the given ancestor again as its last child.
  std::weak_ptr<SimNode> cycle_child;
  // Asking for this node's children fails with this code.
  std::optional<Hresult> children_fault;

  static std::shared_ptr<SimNode> make(std::int32_t type, std::optional<std::string> name = std::nullopt);
  void set(Text t, std::u16string v) { texts[static_cast<std::size_t>(t)] = std::move(v); }
};

// The dump's element object ("controlType", the texts, "children"), plus "value" (the value
// pattern; a document's "url" is its value), "generatedChildren" and "chainDepth".
std::expected<std::shared_ptr<SimNode>, std::string> node_from_json(const nlohmann::json& j);

struct SimWindow {
  WindowHandle handle = 0;
  std::uint32_t pid = 0;
  std::u16string title;
  std::u16string class_name;
  bool visible = true;
  std::shared_ptr<SimNode> tree;
};

enum class Call : std::uint8_t {
  ComInitialize, LowerPriority, CreateAutomation, ConnectionTimeout, TransactionTimeout, ControlView, RawView,
  CreateCacheRequest, AddProperty, SetTreeFilter, SetTreeScope, ElementFromHandle, CachedControlType, CachedText,
  BuildUpdatedCache, CachedChildren, ArrayLength, ArrayItem, ValuePattern, CurrentValue, FindFirst,
  CreatePropertyCondition, CreateOrCondition, CreateAndCondition, EnumWindows, BuildCachedSubtree
};
inline constexpr std::size_t call_count = 26;

struct Fault {
  enum class Kind : std::uint8_t { Fail, NullObject, Timeout } kind = Kind::Fail;
  Hresult code = hr::fail;
  int times = -1;              // how many calls it hits; -1 for every call
  WindowHandle window = 0;     // only calls about this window; 0 for any
  std::chrono::milliseconds stall{0};  // Timeout: simulated time the call takes before failing
};

class SimUia final : public WindowSystem {
 public:
  SimUia();
  ~SimUia() override;
  SimUia(const SimUia&) = delete;
  SimUia& operator=(const SimUia&) = delete;

  // {"foreground": handle, "callCostUs", "windows": [{"handle", "pid", "title", "class",
  //  "visible", "tree", "changes": [{"at": seconds, "tree"}], "vanishAt": seconds}]}
  static std::expected<std::shared_ptr<SimUia>, std::string> from_json(const nlohmann::json& j);
  static std::expected<std::shared_ptr<SimUia>, std::string> from_json_file(const std::string& path);

  // Windows, in Z order (the first listed is on top).
  void add_window(SimWindow w);
  void remove_window(WindowHandle h);  // vanished: its elements are no longer available
  void set_tree(WindowHandle h, std::shared_ptr<SimNode> root);
  // From `at` on the clock, the window shows `root`; nullptr makes it vanish then.
  void change_tree_at(MonoTime at, WindowHandle h, std::shared_ptr<SimNode> root);
  void set_title(WindowHandle h, std::u16string title);
  void set_foreground(WindowHandle h);

  // The clock: it moves only when the test advances it or a call costs time.
  void advance(std::chrono::nanoseconds d);
  void set_call_cost(std::chrono::nanoseconds d);
  MonoTime start() const;
  // From now on the clock is the steady clock (plus what calls cost), as for a running program;
  // changes still to come keep their distance from now, and `start()` becomes now.
  void run_in_real_time();

  void set_fault(Call call, Fault fault);
  void clear_faults();

  // Observing.
  int calls(Call call) const;
  std::vector<std::chrono::milliseconds> transaction_timeouts() const;
  int com_initializations() const;
  int com_uninitializations() const;
  int raw_view_children_reads() const;
  int control_view_children_reads() const;
  // Elements handed out and not yet released.
  long live_elements() const;

  // WindowSystem.
  Hresult com_initialize_multithreaded() override;
  void com_uninitialize() override;
  Hresult lower_thread_priority() override;
  Result<std::unique_ptr<Automation>> create_automation() override;
  Hresult enum_windows(const std::function<bool(WindowHandle)>& visit) override;
  WindowHandle foreground_window() override;
  std::uint32_t window_process_id(WindowHandle window) override;
  bool is_window_visible(WindowHandle window) override;
  std::int32_t window_text(WindowHandle window, std::u16string& out, std::int32_t room) override;
  std::int32_t class_name(WindowHandle window, std::u16string& out, std::int32_t room) override;
  MonoTime now() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vornu::platform::uia::sim
