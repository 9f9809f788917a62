#pragma once
// The logging facade: records of a level, a target and a message reach one installed logger.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace vornu::log {

// Most severe first; a lower value is more severe.
enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool log_enabled(Level level, std::string_view target) const = 0;
  virtual void log_write(const Record& record) = 0;
  virtual void log_flush() = 0;
};

// Installs the process-wide logger and the facade's maximum level, once: while a logger is
// installed a further installation is refused (false) and the first one stays.
bool install(std::shared_ptr<Logger> logger, Level max_level);
// Removes the installed logger. For tests, which need a fresh one now and then; the program
// installs its logger once and keeps it.
void uninstall();
std::shared_ptr<Logger> installed();
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace vornu::log
