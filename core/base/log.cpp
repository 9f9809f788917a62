/*
 * Holds one process-wide logger and passes records to it. A check against an atomic maximum comes
 * first, so records that are too detailed are dropped without taking the lock. The others copy the
 * shared pointer under the lock and call the logger after releasing it.
 */
#include "core/base/log.hpp"

#include <atomic>
#include <mutex>

namespace vornu::log {
namespace {

std::mutex install_mutex;
std::shared_ptr<Logger> current;  // guarded by install_mutex; readers copy it
std::atomic<unsigned char> max{0};  // 0: nothing passes (no logger)

// The returned copy keeps the logger alive through a call even if uninstall runs meanwhile, and
// lets a logger use this facade itself without deadlocking on install_mutex.
std::shared_ptr<Logger> snapshot() {
  std::lock_guard lock(install_mutex);
  return current;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool install(std::shared_ptr<Logger> logger, Level max_level) {
  std::lock_guard lock(install_mutex);
  if (current || !logger) return false;
  current = std::move(logger);
  max.store(static_cast<unsigned char>(max_level), std::memory_order_release);
  return true;
}

void uninstall() {
  std::lock_guard lock(install_mutex);
  current = nullptr;
  max.store(0, std::memory_order_release);
}

std::shared_ptr<Logger> installed() { return snapshot(); }

Level max_level() {
  auto v = max.load(std::memory_order_acquire);
  // 0 is not a Level, so without a logger this reports Error.
  return v == 0 ? Level::Error : static_cast<Level>(v);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<unsigned char>(level) > max.load(std::memory_order_acquire)) return false;
  auto logger = snapshot();
  return logger && logger->log_enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Only the maximum is checked here; log_enabled is asked in enabled, which the log template
  // calls first.
  if (static_cast<unsigned char>(level) > max.load(std::memory_order_acquire)) return;
  if (auto logger = snapshot()) logger->log_write(Record{level, target, message});
}

void flush() {
  if (auto logger = snapshot()) logger->log_flush();
}

}  // namespace vornu::log
