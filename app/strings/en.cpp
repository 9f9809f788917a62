/*
 * Holds the English wording as one constant table that lives as long as the program. The sentences
 * are templates: callers pick a field and fill its "{}" through the helpers that insert counts or
 * texts. Those helpers work from left to right and know no positions or names, so the order of the
 * marks in a sentence is part of its contract with the caller. A reworded sentence must keep the
 * number and order of its marks, and the Japanese one must agree with it.
 */
#include "app/strings/strings.hpp"

namespace vornu::strings {

// Returns the same object on each call, so callers may keep the reference or copy a view out of it
// without copying the text. The "(s)" spellings let one sentence serve for one and for many: a
// count of 1 gives "1 recording(s) have been uploaded.", since no code picks a plural.
const Table& english() {
  // Built on the first call, once even when threads race for it. Entries must stand in the order
  // of the fields in Table, as C++ requires of designated initialisers. Two marks need the helper
  // that takes several texts: "Uploading {}/{}" with 3 and 12 gives "Uploading 3/12", while the
  // helper for a single count would leave the second mark standing.
  static const Table t{
      .signed_out_unsent = "You are signed out. {} recording(s) have not been sent. Open Recordings to sign in and "
                           "send them, or delete them.",
      .uploads_completed = "{} recording(s) have been uploaded.",
      .uploads_resumed = "{} recording(s) were not fully uploaded last time. Upload has resumed.",
      .uploads_failed = "{} recording(s) could not be uploaded. The audio stays on this PC for 30 days after it was "
                        "recorded; see Recordings.",
      .recording_processed = "The recording has been processed.",
      .installing_update = "Installing a new version. Vornu restarts by itself.",
      .start_refused_update = "This version cannot start a recording. Please update Vornu.",
      .start_refused_signed_out = "You are not signed in.",
      .start_refused_consent = "Please read what Vornu records first.",
      .start_refused_meeting = "The meeting reference is not valid.",
      .new_note = "New note",
      .notice_mic_blocked = "Windows privacy settings block the microphone. Recording the other side (system audio) "
                            "only. Turn on “Let desktop apps access your microphone” in Settings → Privacy & "
                            "security → Microphone to include your own voice.",
      .notice_mic_missing = "No microphone was found. Recording the other side (system audio) only. Connect a "
                            "microphone or headset before starting to include your own voice.",
      .notice_system_audio_unavailable = "System audio is not available. Continuing with the microphone only.",
      .notice_upload_failing = "Upload is failing. Recording continues and the audio stays on this PC. Upload "
                               "resumes by itself.",
      .notice_upload_signed_out = "You are signed out. Recording continues. Sign in again and upload resumes.",
      .notice_server_refused = "The server is not accepting the recording ({}). Recording continues and the audio "
                               "stays on this PC.",
      .notice_chunks_replaced = "{} part(s) of the audio could not be read and were replaced with silence (about 30 "
                                "seconds each).",
      .notice_system_audio_lost = "System audio was lost. Continuing with the microphone only.",
      .notice_mic_lost = "The microphone was lost. Continuing with the other side only.",
      .notice_disk_failed = "Recording stopped because the disk could not be written ({}). What was already written "
                            "is being uploaded.",
      .tray_not_recording = "Not recording",
      .tray_recording = "Recording",
      .tray_uploading = "Uploading {}/{}",
      .tray_processing = "Processing on the server",
      .tray_sending_resumed = "Sending the recording of {}…{}",
      .tray_start = "Start recording",
      .tray_stop = "Stop recording",
      .tray_open = "Open Vornu",
      .tray_new_note = "New note",
      .tray_recordings = "Recordings",
      .tray_settings = "Settings",
      .tray_check_updates = "Check for updates…",
      .tray_dump_speaker_tags = "Dump the meeting app's UI Automation tree (debug)",
      .tray_quit = "Quit Vornu",
      .tray_no_more_meetings = "No more meetings today",
      .menu_view = "View",
      .menu_reload = "Reload",
      .menu_account = "Account",
      .menu_sign_in = "Sign in with browser",
      .untitled_note = "Untitled note",
      .tray_update_failed = "Could not check for updates. Check that you are signed in and online.",
      .tray_up_to_date = "Vornu is up to date.",
      .tray_update_ready = "A new version is ready. Vornu installs it once recording and uploading are done.",
      .tour_window_title = "Demo meeting",
  };
  return t;
}

}  // namespace vornu::strings
