#pragma once
// Captures every log record while alive, so tests can assert on targets and texts.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.hpp"

namespace vornu::testing {

struct CapturedLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(log::Level max_level = log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // True when some line's message contains `needle` (and has `target`, when given).
  bool contains(std::string_view needle, std::string_view target = {}) const;
  std::size_t count(std::string_view needle) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Logger> previous_;
  log::Level previous_level_;
};

}  // namespace vornu::testing
