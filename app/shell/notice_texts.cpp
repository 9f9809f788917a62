/*
 * Builds user notices by picking a text from the table of the chosen language and, for those about
 * uploads or unsent items, passing it with the number to with_count.
 */
#include "app/shell/notice_texts.hpp"

#include "app/strings/strings.hpp"

namespace vornu::app {

std::string signed_out_notice(std::size_t unsent, bool english) {
  return strings::with_count(strings::table(english).signed_out_unsent, unsent);
}

std::string resume_notice(background::ResumeNotice which, std::size_t count, bool english) {
  const auto& t = strings::table(english);
  switch (which) {
    case background::ResumeNotice::Completed: return strings::with_count(t.uploads_completed, count);
    case background::ResumeNotice::Unsent: return strings::with_count(t.uploads_resumed, count);
    case background::ResumeNotice::Failed: return strings::with_count(t.uploads_failed, count);
  }
  // Reached when the value matches no case; the notice is then empty.
  return {};
}

std::string processed_notice(bool english) { return std::string(strings::table(english).recording_processed); }

std::string installing_update_notice(bool english) { return std::string(strings::table(english).installing_update); }

}  // namespace vornu::app
