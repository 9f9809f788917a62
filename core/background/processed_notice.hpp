#pragma once
// The follower of the recorder's status: the processed and failed notices, the meeting being
// recorded marked as seen, the end of the tour's recording, a meetings refresh when a recording
// ends, and the update page and install whenever the recorder is idle.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vornu::background {

struct RecorderActivity {
  enum class Kind : std::uint8_t { Idle, Recording, Uploading, Processing, Done, Failed };
  Kind kind = Kind::Idle;
  std::optional<std::string> meeting_id;  // Done
  // Failed: the user texts of the failure, English and Japanese; two failures with the same
  // texts count as the same activity.
  std::string failure_en;
  std::string failure_ja;
  bool operator==(const RecorderActivity&) const = default;
};

// What the follower reads of one published recorder status.
struct FollowedStatus {
  RecorderActivity activity;
  // The current session's meeting id while its phase is Recording.
  std::optional<std::string> recording_meeting_id;
  bool idle = true;  // none of the four activity flags set
};

// The recording the product tour started; cleared once it is no longer recording.
class TourSessionSlot {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> id);
  // What the slot held, leaving none: whoever takes it ends the tour.
  std::optional<std::string> take();
  // Clears the slot only when it still holds `id`.
  bool clear_if(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

struct ProcessedNotice {
  FollowedStatus initial;
  // The next changed status; none once the channel is closed.
  std::function<boost::asio::awaitable<std::optional<FollowedStatus>>()> next_change;
  std::function<std::optional<std::string>()> recording_session_id;
  std::function<void(const std::string& meeting_id)> mark_meeting_seen;
  std::shared_ptr<TourSessionSlot> tour;
  std::function<void()> close_tour_window;
  std::function<void()> request_refresh;
  std::function<bool()> english;
  std::function<std::string(bool english)> processed_text;
  std::function<void(const std::string& body)> show_notice;
  std::function<void()> open_update_page;
  std::function<boost::asio::awaitable<void>()> install_update;
};

boost::asio::awaitable<void> processed_notice_task(ProcessedNotice deps);

}  // namespace vornu::background
