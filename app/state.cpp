/*
 * Replaces the caption-forwarding task and cancels the one it displaces; passing none just stops
 * it.
 */
#include "app/state.hpp"

namespace vornu::state {

void AppState::set_caption_forwarding(std::optional<rt::TaskHandle> handle) {
  std::optional<rt::TaskHandle> previous;
  {
    std::lock_guard lock(caption_forwarding_mutex);
    previous = std::exchange(caption_forwarding, std::move(handle));
  }
  // Cancelled after the lock is released, so the cancellation never runs under the mutex.
  if (previous && *previous) previous->cancel();
}

}  // namespace vornu::state
