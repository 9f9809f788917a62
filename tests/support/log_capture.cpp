/*
 * Swaps the installed logger for one that stores each record in memory, and puts the earlier
 * logger and level back on destruction. The readers lock the sink's own mutex, because records may
 * arrive from other threads while a test looks at them.
 */
#include "support/log_capture.hpp"

namespace vornu::testing {

class LogCapture::Sink final : public log::Logger {
 public:
  bool log_enabled(log::Level, std::string_view) const override { return true; }
  void log_write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    // Target and text are copied into strings, so a line stays readable after its record is gone.
    lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void log_flush() override {}

  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
};

LogCapture::LogCapture(log::Level max_level)
    : sink_(std::make_shared<Sink>()), previous_(log::installed()), previous_level_(log::max_level()) {
  log::uninstall();
  log::install(sink_, max_level);
}

LogCapture::~LogCapture() {
  log::uninstall();
  // With no logger installed before, none is left installed afterwards.
  if (previous_) log::install(previous_, previous_level_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  // Returns a copy, so the caller can walk it while logging goes on.
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

bool LogCapture::contains(std::string_view needle, std::string_view target) const {
  std::lock_guard lock(sink_->mutex);
  for (auto& l : sink_->lines)
    if (l.message.find(needle) != std::string::npos && (target.empty() || l.target == target))
      return true;
  return false;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(sink_->mutex);
  std::size_t n = 0;
  for (auto& l : sink_->lines)
    if (l.message.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace vornu::testing
