#pragma once
// Suspend and resume notifications of Windows (RegisterSuspendResumeNotification with a
// callback, which needs no window).
#include <functional>
#include <memory>

#include "platform/shell/shell.hpp"

namespace vornu::platform::windows {

class WindowsPower final : public shell::Power {
 public:
  WindowsPower();
  WindowsPower(const WindowsPower&) = delete;
  WindowsPower& operator=(const WindowsPower&) = delete;
  ~WindowsPower() override;
  // A second call fails with ERROR_ALREADY_REGISTERED.
  std::expected<void, std::uint32_t> watch(std::function<void(shell::PowerEvent)> callback) override;

  // The event of a power broadcast code (PBT_…): the automatic resume counts, the later one
  // for the user's return is Other.
  static shell::PowerEvent event_of(unsigned long type);

 private:
  struct Subscription;
  std::unique_ptr<Subscription> subscription_;
};

}  // namespace vornu::platform::windows
