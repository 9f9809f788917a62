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
};

const Table& english();
const Table& japanese();
inline const Table& table(bool english_language) { return english_language ? english() : japanese(); }

// The text with the count in place of "{}".
std::string with_count(std::string_view text, std::size_t count);

}  // namespace vornu::strings
