#include "core/captions/timer.hpp"

namespace vornu::captions {
namespace {

class SteadyCaptionTimer final : public CaptionTimer {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(MonoTime t) override {
    auto left = t - std::chrono::steady_clock::now();
    co_await rt::sleep_for(at_least_1ms(std::chrono::duration_cast<rt::Duration>(left)));
  }
};

}  // namespace

std::shared_ptr<CaptionTimer> steady_caption_timer() { return std::make_shared<SteadyCaptionTimer>(); }

}  // namespace vornu::captions
