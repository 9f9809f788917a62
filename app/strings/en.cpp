#include "app/strings/strings.hpp"

namespace vornu::strings {

const Table& english() {
  static const Table t{
      .signed_out_unsent = "You are signed out. {} recording(s) have not been sent. Open Recordings to sign in and "
                           "send them, or delete them.",
      .uploads_completed = "{} recording(s) have been uploaded.",
      .uploads_resumed = "{} recording(s) were not fully uploaded last time. Upload has resumed.",
      .uploads_failed = "{} recording(s) could not be uploaded. The audio stays on this PC for 30 days after it was "
                        "recorded; see Recordings.",
      .recording_processed = "The recording has been processed.",
      .installing_update = "Installing a new version. Vornu restarts by itself.",
  };
  return t;
}

}  // namespace vornu::strings
