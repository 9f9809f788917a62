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

  // Objects handed out and not yet gone; references taken and given back.
  long live() const;
  long add_refs() const;
  long releases() const;
  int calls(FakeCall call) const;
  std::vector<DWORD> transaction_timeouts() const;

 private:
  std::shared_ptr<FakeState> state_;
};

}  // namespace vornu::testing
