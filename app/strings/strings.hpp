#pragma once
// The program's user texts, one table per language. A "{}" stands for a count.
#include <cstddef>
#include <initializer_list>
#include <span>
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
  // The sentence of a failed recording; "{}" stands for the failure's text or the log hint.
  std::string_view failure_no_audio_source;
  std::string_view failure_microphone_unavailable;
  std::string_view failure_no_audio_captured;
  std::string_view failure_superseded;
  std::string_view failure_other_account;
  std::string_view failure_refused;
  std::string_view failure_server_failed;
  std::string_view failure_audio_gone;
  std::string_view failure_note_trashed;
  std::string_view failure_still_missing;
  std::string_view failure_timeout;
  std::string_view failure_unreachable;
  std::string_view failure_disk;
  // The log hint around the application identifier.
  std::string_view log_hint_before;
  std::string_view log_hint_after;
  // A meeting's time relative to now; "{}" are minutes or hours.
  std::string_view starts_in_minutes;
  std::string_view starts_in_hours;
  std::string_view starts_in_hours_minutes;
  std::string_view started_just_now;
  std::string_view started_minutes_ago;
  // The prompt window's countdown (English has its own longer words).
  std::string_view countdown_minutes;
  std::string_view countdown_hours;
  std::string_view countdown_hours_minutes;
  std::string_view countdown_started_ago;
  // The prompt window's card; "{}" is a name, a count or the product name.
  std::string_view prompt_untitled_meeting;
  std::string_view prompt_colleague_recording;
  std::string_view prompt_one_recording;
  std::string_view prompt_and_one_other;
  std::string_view prompt_and_others;
  std::string_view prompt_record;
  std::string_view prompt_add_my_voice;
  std::string_view prompt_start_recording;
  std::string_view prompt_has_detected;
  std::string_view prompt_adding_voice;
  std::string_view prompt_recording;
  std::string_view prompt_stop;
  std::string_view prompt_join;
  std::string_view prompt_open;
  std::string_view prompt_notification_settings;
  std::string_view prompt_tell_them;
  std::string_view prompt_more;
  std::string_view prompt_dismiss;
  std::string_view prompt_meeting_detected;
  std::string_view prompt_call_detected;
  std::string_view prompt_huddle_detected;
  std::string_view prompt_app_using_mic;
  std::string_view prompt_browser_using_mic;
  std::string_view prompt_browser_name;
  // The recording presence window, and the muted hints' title, body and action.
  std::string_view presence_open_note;
  std::string_view muted_talking_title;
  std::string_view muted_talking_body;
  std::string_view muted_talking_action;
  std::string_view muted_sound_title;
  std::string_view muted_sound_body;
  std::string_view muted_sound_action;
  std::string_view mic_silent_title;
  std::string_view mic_silent_body;
  std::string_view muted_hint_close;
  // A reminder toast's body; "{}" is the minutes to the start.
  std::string_view reminder_starting_in;
  // The quit dialog while recording, and the notices of a main window closed while working.
  std::string_view quit_title;
  std::string_view quit_message;
  std::string_view quit_confirm;
  std::string_view quit_cancel;
  std::string_view close_keep_running;
  std::string_view close_still_recording;
  std::string_view close_still_uploading;
  // Told once when the windows can show no page (the WebView2 runtime is missing).
  std::string_view webview_missing;
  std::string_view webview_download;
  std::string_view webview_not_now;
};

// One text of the local pages, by its key.
struct PageText {
  std::string_view key;
  std::string_view text;
};

const Table& english();
const Table& japanese();
inline const Table& table(bool english_language) { return english_language ? english() : japanese(); }

// The local pages' texts in the program's order, one entry per key.
std::span<const PageText> english_page_texts();
std::span<const PageText> japanese_page_texts();
inline std::span<const PageText> page_texts(bool english_language) {
  return english_language ? english_page_texts() : japanese_page_texts();
}

// The text with the count in place of "{}".
std::string with_count(std::string_view text, std::size_t count);
// The text with `inserted` in place of "{}", as it is.
std::string with_text(std::string_view text, std::string_view inserted);
// The text with each "{}" replaced in order by the next of `inserted`.
std::string with_texts(std::string_view text, std::initializer_list<std::string_view> inserted);

}  // namespace vornu::strings
