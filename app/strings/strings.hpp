#pragma once
// The program's user texts, one table per language. A "{}" stands for a count.
#include <cstddef>
#include <initializer_list>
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
  // The tray's status line; "{}" in order: a count, then a total (or a clock time).
  std::string_view tray_not_recording;
  std::string_view tray_recording;  // followed by a blank and the elapsed time
  std::string_view tray_uploading;  // {}/{}: chunks sent, chunks in all
  std::string_view tray_processing;
  std::string_view tray_sending_resumed;  // {}: the start time, {}: " sent/total" or nothing
  // The tray's menu and the main window's menu bar.
  std::string_view tray_start;
  std::string_view tray_stop;
  std::string_view tray_open;
  std::string_view tray_new_note;
  std::string_view tray_recordings;
  std::string_view tray_settings;
  std::string_view tray_check_updates;
  std::string_view tray_dump_speaker_tags;
  std::string_view tray_quit;
  std::string_view tray_no_more_meetings;
  std::string_view menu_view;
  std::string_view menu_reload;
  std::string_view menu_account;
  std::string_view menu_sign_in;
  std::string_view untitled_note;
  // The tray's check for updates and the product tour.
  std::string_view tray_update_failed;
  std::string_view tray_up_to_date;
  std::string_view tray_update_ready;
  std::string_view tour_window_title;
};

const Table& english();
const Table& japanese();
inline const Table& table(bool english_language) { return english_language ? english() : japanese(); }

// The text with the count in place of "{}".
std::string with_count(std::string_view text, std::size_t count);
// The text with `inserted` in place of "{}", as it is.
std::string with_text(std::string_view text, std::string_view inserted);
// The text with each "{}" replaced in order by the next of `inserted`.
std::string with_texts(std::string_view text, std::initializer_list<std::string_view> inserted);

}  // namespace vornu::strings
