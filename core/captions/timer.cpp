/*
 * Supplies the steady-clock timer for the caption waits, and the race that bounds a task by a time
 * limit.
 */
#include "core/captions/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vornu::captions {
namespace {

class SteadyCaptionTimer final : public CaptionTimer {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(MonoTime t) override {
    auto left = t - std::chrono::steady_clock::now();
    // A deadline already past makes `left` negative, and the clamp turns that into 1 ms.
    co_await rt::sleep_for(at_least_1ms(std::chrono::duration_cast<rt::Duration>(left)));
  }
};

}  // namespace

std::shared_ptr<CaptionTimer> steady_caption_timer() { return std::make_shared<SteadyCaptionTimer>(); }

rt::Task<bool> within_void(CaptionTimer& timer, rt::Duration limit, rt::Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The left operand has index 0, so swapping the two would invert the result.
  auto which = co_await (std::move(task) || timer.sleep_for(limit));
  co_return which.index() == 0;
}

}  // namespace vornu::captions
