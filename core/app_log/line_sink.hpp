#pragma once
// Where the file logger hands every line it keeps; the app-log queue implements it.
#include <string_view>

#include "core/base/log.hpp"

namespace vornu {

class LogLineSink {
 public:
  virtual ~LogLineSink() = default;
  // Called from any thread, never while the logger holds its own lock. `message` has its line
  // breaks already replaced by blanks.
  virtual void push_line(log::Level level, std::string_view message) = 0;
};

}  // namespace vornu
