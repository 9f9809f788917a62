#pragma once
// The program's user texts, one table per language. A "{}" stands for a count.
#include <cstddef>
#include <string>
#include <string_view>

namespace vornu::strings {

struct Table {
  std::string_view signed_out_unsent;    // {} recordings not sent, after a sign-out
  std::string_view uploads_completed;    // {} recordings sent by a resumption
  std::string_view uploads_resumed;      // {} recordings left from last time, sending again
  std::string_view uploads_failed;       // {} recordings that could not be sent
  std::string_view recording_processed;
  std::string_view installing_update;
  // Why a start of a recording was refused.
  std::string_view start_refused_update;
  std::string_view start_refused_signed_out;
  std::string_view start_refused_consent;
  std::string_view start_refused_meeting;
  // The page's title of a prompt without a matched meeting.
  std::string_view new_note;
  // The notices of a running recording; "{}" stands for a text or a count.
  std::string_view notice_mic_blocked;
  std::string_view notice_mic_missing;
  std::string_view notice_system_audio_unavailable;
  std::string_view notice_upload_failing;
  std::string_view notice_upload_signed_out;
  std::string_view notice_server_refused;
  std::string_view notice_chunks_replaced;
  std::string_view notice_system_audio_lost;
  std::string_view notice_mic_lost;
  std::string_view notice_disk_failed;
};

const Table& english();
const Table& japanese();
inline const Table& table(bool english_language) { return english_language ? english() : japanese(); }

// The text with the count in place of "{}".
std::string with_count(std::string_view text, std::size_t count);
// The text with `inserted` in place of "{}", as it is.
std::string with_text(std::string_view text, std::string_view inserted);

}  // namespace vornu::strings
