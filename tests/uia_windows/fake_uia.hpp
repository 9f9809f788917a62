#pragma once
// A COM UI Automation of our own, written from the same declarations as the backend, that serves
// the stand-in's element trees (platform/uia/sim's SimNode, made from the same JSON) through
// the COM calls: elements, arrays, cache requests with their scope, conditions, the value
// pattern, FindFirstBuildCache. It counts every object it hands out and every AddRef and
// Release, so that a test sees a reference left held; calls fail on script.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/uia/sim/sim_uia.hpp"
#include "platform/uia/windows/uia_com.hpp"
#include "platform/uia/windows/windows_uia.hpp"

namespace vornu::testing {

enum class FakeCall : std::uint8_t {
  ElementFromHandle, BuildUpdatedCache, CachedChildren, ArrayLength, ArrayItem, CachedControlType, CachedText,
  FindFirst, PatternAs, CurrentValue, CreateCacheRequest, AddProperty, PutTreeFilter, PutTreeScope, ViewCondition,
  CreateCondition, TransactionTimeout
};
inline constexpr std::size_t fake_call_count = 17;

struct FakeState;

class FakeUia {
 public:
  FakeUia();
  ~FakeUia();
  FakeUia(const FakeUia&) = delete;
  FakeUia& operator=(const FakeUia&) = delete;

  // The tree a window shows; a new one (or none: the window is gone) leaves the elements of the
  // old one unavailable, as stale UI Automation elements are.
  void show(platform::uia::WindowHandle window, std::shared_ptr<platform::uia::sim::SimNode> tree);
  // A new automation object, one reference for the caller; without IUIAutomation2 on request.
  platform::uia::windows::com::IUIAutomation* create(bool with_automation2 = true);

  // From the `after`-th call of that kind on, `times` calls fail with `code` (-1: all).
  void fail(FakeCall call, HRESULT code, int after = 0, int times = -1);
  // The next change of tree comes after that many calls of that kind (element gone mid-walk).
  void change_after(FakeCall call, int after, platform::uia::WindowHandle window,
                    std::shared_ptr<platform::uia::sim::SimNode> tree);

  // Objects handed out and not yet given back; references taken and given back.
  long live() const;
  long add_refs() const;
  long releases() const;
  // Calls (AddRef and Release among them) on an object after its last release.
  long stale_calls() const;
  int calls(FakeCall call) const;
  std::vector<DWORD> transaction_timeouts() const;

 private:
  std::shared_ptr<FakeState> state_;
};

// The stand-in's windows and clock, with UI Automation from the COM fake through the Windows backend.
class FakeComWindows final : public platform::uia::WindowSystem {
 public:
  FakeComWindows(std::shared_ptr<platform::uia::sim::SimUia> sim, std::shared_ptr<FakeUia> fake)
      : sim_(std::move(sim)), fake_(std::move(fake)) {}
  bool with_automation2 = true;

  platform::uia::Hresult com_initialize_multithreaded() override { return sim_->com_initialize_multithreaded(); }
  void com_uninitialize() override { sim_->com_uninitialize(); }
  platform::uia::Hresult lower_thread_priority() override { return sim_->lower_thread_priority(); }
  platform::uia::Result<std::unique_ptr<platform::uia::Automation>> create_automation() override {
    return platform::uia::windows::automation_over(fake_->create(with_automation2));
  }
  platform::uia::Hresult enum_windows(const std::function<bool(platform::uia::WindowHandle)>& visit) override {
    return sim_->enum_windows(visit);
  }
  platform::uia::WindowHandle foreground_window() override { return sim_->foreground_window(); }
  std::uint32_t window_process_id(platform::uia::WindowHandle w) override { return sim_->window_process_id(w); }
  bool is_window_visible(platform::uia::WindowHandle w) override { return sim_->is_window_visible(w); }
  std::int32_t window_text(platform::uia::WindowHandle w, std::u16string& out, std::int32_t room) override {
    return sim_->window_text(w, out, room);
  }
  std::int32_t class_name(platform::uia::WindowHandle w, std::u16string& out, std::int32_t room) override {
    return sim_->class_name(w, out, room);
  }
  platform::uia::MonoTime now() override { return sim_->now(); }

 private:
  std::shared_ptr<platform::uia::sim::SimUia> sim_;
  std::shared_ptr<FakeUia> fake_;
};

}  // namespace vornu::testing
