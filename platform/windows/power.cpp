/*
 * Suspend and resume broadcasts reach one std::function through a static callback whose context
 * pointer is the heap-allocated Subscription. That object must keep its address and outlive the
 * registration, so the destructor unregisters before the member is freed.
 */
#include "platform/windows/power.hpp"

#include <windows.h>

namespace vornu::platform::windows {
namespace {

// From the Windows SDK's powerbase.h, which mingw-w64 lacks.
using DeviceNotifyCallback = ULONG CALLBACK(PVOID context, ULONG type, PVOID setting);
struct DeviceNotifySubscribeParameters {
  DeviceNotifyCallback* callback;
  PVOID context;
};
constexpr DWORD device_notify_callback = 2;  // DEVICE_NOTIFY_CALLBACK

}  // namespace

struct WindowsPower::Subscription {
  std::function<void(shell::PowerEvent)> callback;
  DeviceNotifySubscribeParameters parameters{};
  HPOWERNOTIFY handle = nullptr;

  static ULONG CALLBACK deliver(PVOID context, ULONG type, PVOID) {
    // The function is called without a check, so watch needs a non-empty one.
    static_cast<Subscription*>(context)->callback(event_of(type));
    return ERROR_SUCCESS;
  }
};

shell::PowerEvent WindowsPower::event_of(unsigned long type) {
  switch (type) {
    case PBT_APMSUSPEND:
      return shell::PowerEvent::Suspend;
    // Waking with the user present sends this code and then PBT_APMRESUMESUSPEND, which falls to
    // the default, so one wake gives one Resume.
    case PBT_APMRESUMEAUTOMATIC:
      return shell::PowerEvent::Resume;
    default:
      return shell::PowerEvent::Other;
  }
}

WindowsPower::WindowsPower() = default;

WindowsPower::~WindowsPower() {
  if (subscription_ && subscription_->handle) UnregisterSuspendResumeNotification(subscription_->handle);
}

std::expected<void, std::uint32_t> WindowsPower::watch(std::function<void(shell::PowerEvent)> callback) {
  if (subscription_) return std::unexpected(static_cast<std::uint32_t>(ERROR_ALREADY_REGISTERED));
  auto s = std::make_unique<Subscription>();
  s->callback = std::move(callback);
  s->parameters = {&Subscription::deliver, s.get()};
  s->handle = RegisterSuspendResumeNotification(&s->parameters, device_notify_callback);
  if (!s->handle) return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
  // Stored after registration succeeded: a failed attempt frees its Subscription and leaves watch
  // free to be called again.
  subscription_ = std::move(s);
  return {};
}

}  // namespace vornu::platform::windows
