#pragma once
// Where the file logger hands every line it keeps; the app-log queue implements it.
#include <cstddef>
#include <string_view>

#include "core/base/log.hpp"

namespace vornu {

// The most characters (Unicode scalar values) of one log message the program keeps: the log
// file, the upload queue, "pending-upload.json" and the upload all hold this cut, so a peer's
// long text costs no more than a short one.
inline constexpr std::size_t max_log_message_chars = 2000;

class LogLineSink {
 public:
  virtual ~LogLineSink() = default;
  // Called from any thread, never while the logger holds its own lock. `message` has its line
  // breaks already replaced by blanks.
  virtual void push_line(log::Level level, std::string_view message) = 0;
};

}  // namespace vornu
