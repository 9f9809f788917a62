#pragma once
// UI Automation and the window calls of Windows behind WindowSystem: COM on the calling thread,
// CUIAutomation8 through our own declarations (uia_com.hpp), and user32's window listing. Each
// call forwards to the one COM or user32 call of the same meaning and passes its HRESULT on
// unchanged (UIA_E_ELEMENTNOTAVAILABLE, UIA_E_TIMEOUT, E_ACCESSDENIED… are the interface's codes
// already); a call that succeeds without its object gives a null object.
#include <memory>

#include "platform/uia/automation.hpp"
#include "platform/uia/windows/uia_com.hpp"

namespace vornu::platform::uia::windows {

// The automation object over an IUIAutomation whose one reference the caller hands over; it
// asks for IUIAutomation2 once, for the time-outs.
std::unique_ptr<Automation> automation_over(com::IUIAutomation* adopted);

// CoCreateInstance of CUIAutomation8, in process, as IUIAutomation.
Result<std::unique_ptr<Automation>> create_cuiautomation8();

std::shared_ptr<WindowSystem> make_windows_uia();

}  // namespace vornu::platform::uia::windows
