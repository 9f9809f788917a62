/*
 * Follows the recorder's status one change at a time and turns it into notices, refreshes and
 * update steps. The task remembers the last activity, so notices depend on a change, while the
 * seen mark, the tour check and the idle steps run on any status received. TourSessionSlot is
 * guarded by its own mutex, as the tour may be ended from elsewhere too.
 */
#include "core/background/processed_notice.hpp"

#include "core/api/server.hpp"
#include "core/base/log.hpp"

#include <utility>

namespace vornu::background {

std::optional<std::string> TourSessionSlot::get() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void TourSessionSlot::set(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

// Reading and clearing under one lock gives the id to a single caller, even when two ask at once.
std::optional<std::string> TourSessionSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(id_, std::nullopt);
}

bool TourSessionSlot::clear_if(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Compared under the same lock as the reset, so an id set in the meantime is not wiped.
  if (id_ != id) return false;
  id_.reset();
  return true;
}

boost::asio::awaitable<void> processed_notice_task(ProcessedNotice deps) {
  RecorderActivity previous = deps.initial.activity;
  for (;;) {
    auto status = co_await deps.next_change();
    if (!status) co_return;
    const RecorderActivity& current = status->activity;

    if (status->recording_meeting_id && api::is_uuid_text(*status->recording_meeting_id) && deps.mark_meeting_seen)
      deps.mark_meeting_seen(*status->recording_meeting_id);

    if (deps.tour) {
      if (auto id = deps.tour->get()) {
        auto recording = deps.recording_session_id ? deps.recording_session_id() : std::nullopt;
        // No recording at all also differs from the tour's id. The window closes only if clear_if
        // succeeds, so a tour already taken or replaced is left alone.
        if (recording != id && deps.tour->clear_if(*id)) {
          if (deps.close_tour_window) deps.close_tour_window();
          log::info("vornu::tour", "tour: ended reason=recording-stopped session={}", *id);
        }
      }
    }

    // The comparison covers the meeting id and failure texts: Done for a second meeting gives a
    // new notice, a repeated Done for the same one does not.
    if (current != previous) {
      if (previous.kind == RecorderActivity::Kind::Recording && deps.request_refresh) deps.request_refresh();
      bool english = deps.english ? deps.english() : true;
      if (current.kind == RecorderActivity::Kind::Done && deps.show_notice && deps.processed_text)
        deps.show_notice(deps.processed_text(english));
      if (current.kind == RecorderActivity::Kind::Failed && deps.show_notice)
        deps.show_notice(english ? current.failure_en : current.failure_ja);
      previous = current;
    }

    if (status->idle) {
      if (deps.open_update_page) deps.open_update_page();
      // Awaited, so the next status is not read until the install step returns.
      if (deps.install_update) co_await deps.install_update();
    }
  }
}

}  // namespace vornu::background
