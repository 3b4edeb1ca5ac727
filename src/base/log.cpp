/*
 * Routes log records to a shared list of sinks. The header's emit asks enabled first, which checks
 * the atomic maximum level and then, under a shared lock, the sinks and the filter; write then
 * escapes the message and hands one Record to each sink. install_env_logger succeeds once per
 * process, setting filter, stderr sink and maximum level together under the exclusive lock. write
 * does not filter, so a direct caller that wants the filter applied must ask enabled itself.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "base/ascii.h"
#include "base/debug_quote.h"
#include "base/no_destructor.h"

namespace quorvel::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Case does not matter: "Warn" and "WARN" give the same level. An empty result lets parse_filter
// tell a bare target from a bare level.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Directive syntax: comma-separated "target=level", "level" or "target".
// Unparsable directives are skipped, as a misspelt filter should not stop
// the program.
std::vector<Directive> parse_filter(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = ascii::trim(spec.substr(0, comma));
    // Without a comma the part above took the whole rest, so an empty view ends the loop.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(part), Level::Trace});
      }
    } else if (auto level = parse_level(ascii::trim(part.substr(eq + 1)))) {
      out.push_back({std::string(ascii::trim(part.substr(0, eq))), *level});
    }
  }
  // Keeps the filter from being empty, which filter_allows would read as letting everything pass.
  if (out.empty()) out.push_back({"", Level::Error});
  // Longest target first, so the most specific directive decides.
  std::stable_sort(out.begin(), out.end(), [](const Directive& a, const Directive& b) {
    // In "warn,app_lib::audio=debug" the audio directive moves to the front and the empty target
    // to the end. Equal lengths keep their order, so of two directives for one target the earlier
    // decides.
    return a.target.size() > b.target.size();
  });
  return out;
}

class StderrSink : public Sink {
 public:
  StderrSink()
      : formatter_("[%Y-%m-%dT%H:%M:%S.%eZ %-5l %n] %v", spdlog::pattern_time_type::utc, "\n") {}

  void write(const Record& record) override {
    // The message takes its time here, as Record carries none, and only views the record's
    // strings.
    spdlog::details::log_msg msg(record.target, to_spdlog(record.level), record.message);
    spdlog::memory_buf_t buf;
    // Covers the formatter as well as the output, because it keeps cached time fields between
    // calls.
    std::lock_guard lock(mutex_);
    formatter_.format(msg, buf);
    // Looked up at each write: whatever stderr is now is where the line goes.
    std::fwrite(buf.data(), 1, buf.size(), stderr);
    std::fflush(stderr);
  }

 private:
  static spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
      case Level::Error: return spdlog::level::err;
      case Level::Warn: return spdlog::level::warn;
      case Level::Info: return spdlog::level::info;
      case Level::Debug: return spdlog::level::debug;
      case Level::Trace: return spdlog::level::trace;
      case Level::Off: break;
    }
    return spdlog::level::off;
  }

  std::mutex mutex_;
  spdlog::pattern_formatter formatter_;
};

struct State {
  std::shared_mutex mutex;
  bool installed = false;
  std::vector<Directive> filter;  // empty until a logger is installed: all pass
  std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
  static NoDestructor<State> s;  // logging works during exit
  return *s;
}

// Kept outside State so that enabled can turn a record down without taking the lock.
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

bool filter_allows(const std::vector<Directive>& filter, Level level, std::string_view target) {
  if (filter.empty()) return true;
  for (const auto& d : filter) {
    // A plain prefix match, so "app_lib::audio" also covers "app_lib::audio::vad". The first match
    // is final even when it refuses the record; shorter targets are not tried.
    if (d.target.empty() || target.starts_with(d.target)) {
      return static_cast<int>(level) <= static_cast<int>(d.level);
    }
  }
  // Reached when no directive fits: with only "app_lib::audio=debug" set, records of other targets
  // are dropped.
  return false;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (s.sinks.empty()) return false;
  return filter_allows(s.filter, level, target);
}

void write(Level level, std::string_view target, std::string message) {
  // Values from outside (file names, titles, peers' texts) go into messages
  // as they came: escaped here, a line feed or an escape sequence in one of
  // them cannot forge or hide a record. No message of ours relies on raw
  // control characters.
  Record record{level, std::string(target), escape_control_characters(std::move(message))};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    // The copy lets sinks write after the lock is released, so slow output does not hold up
    // add_sink or remove_sink. Shared ownership keeps a sink alive if it is removed meanwhile, and
    // it may still receive this record.
    sinks = s.sinks;
  }
  for (auto& sink : sinks) sink->write(record);
}

bool install_env_logger() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.installed) return false;
  const char* spec = std::getenv(kFilterVariable);
  s.filter = parse_filter(spec ? spec : "");
  // Off is the lowest value, so max finds the most verbose directive: "warn,app_lib::audio=debug"
  // gives Debug, and the filter then holds other targets to Warn.
  Level most = Level::Off;
  for (const auto& d : s.filter) most = std::max(most, d.level);
  s.sinks.push_back(std::make_shared<StderrSink>());
  s.installed = true;
  g_max_level.store(static_cast<int>(most));
  return true;
}

bool logger_installed() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.installed;
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  std::erase(s.sinks, sink);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

// Returns a copy, so the caller can read it while other threads go on logging.
std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::string CaptureSink::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) {
    out += r.message;
    out += '\n';
  }
  return out;
}

bool CaptureSink::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// remove_sink compares pointers, so captures that overlap each detach only their own sink.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace quorvel::log
