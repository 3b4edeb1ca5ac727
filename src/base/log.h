// The logging facade. Every record has a level and a target (the module path
// of the code that logs, e.g. "app_lib::audio::pipeline").
//
//   log::info("app_lib::database", "Database opened: {}", path);
//
// A record is produced only when its level is within the process-wide maximum
// level and the installed filter lets its target through. Formatting happens
// only for records that are produced.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace quorvel::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// The process-wide maximum level (Trace until someone lowers it).
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

// The environment variable that configures the installed logger's filter.
inline constexpr const char* kFilterVariable = "QUORVEL_LOG";

// Installs the environment-configured logger: reads kFilterVariable as a list
// of directives ("info", "app_lib::audio=debug,warn"), writes to stderr, and
// sets the maximum level to the most verbose directive. A missing or empty
// variable means "error". Returns false, changing nothing, when a logger is
// already installed.
bool install_env_logger();
bool logger_installed();

// Sinks beside the installed logger (tests capture records with these).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Keeps every record it receives; for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // All messages, one per line, in the order written.
  std::string text() const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Attaches a CaptureSink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, quorvel::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace quorvel::log
