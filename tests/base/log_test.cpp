#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/debug_quote.h"

namespace quorvel::log {
namespace {

// The env logger can be installed once per process, so everything that
// depends on it lives in one test, run in a child process.
TEST(LogTest, EnvLoggerReadsFilterAndWritesToCurrentStderr) {
  EXPECT_EXIT(
      {
        setenv(kFilterVariable, "warn,app_lib::audio=debug", 1);
        if (!install_env_logger()) std::exit(10);
        if (install_env_logger()) std::exit(11);  // second install is skipped
        if (max_level() != Level::Debug) std::exit(12);
        if (enabled(Level::Info, "app_lib::database")) std::exit(13);
        if (!enabled(Level::Warn, "app_lib::database")) std::exit(14);
        if (!enabled(Level::Debug, "app_lib::audio::pipeline")) std::exit(15);
        if (enabled(Level::Trace, "app_lib::audio::pipeline")) std::exit(16);
        set_max_level(Level::Info);
        if (enabled(Level::Debug, "app_lib::audio::pipeline")) std::exit(17);
        // stderr replaced after install: the line must land in the new one.
        std::string path = ::testing::TempDir() + "log_test_stderr.txt";
        if (!std::freopen(path.c_str(), "w", stderr)) std::exit(18);
        warn("app_lib::database", "disk {}", "full");
        std::FILE* f = std::fopen(path.c_str(), "r");
        char line[256] = {};
        if (!f || !std::fgets(line, sizeof line, f)) std::exit(19);
        std::string text(line);
        if (text.find("app_lib::database] disk full") == std::string::npos) std::exit(20);
        if (text.find("warn") == std::string::npos) std::exit(21);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogTest, CaptureSinkSeesRecordsWithTargetsAndRespectsMaxLevel) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  info("app_lib::tray", "count {}", 3);
  debug("app_lib::tray", "hidden");
  set_max_level(Level::Trace);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "app_lib::tray");
  EXPECT_EQ(records[0].message, "count 3");
}

// A value from outside cannot start a record of its own or hide one: its
// control characters arrive escaped, everything else as it was.
TEST(LogTest, ControlCharactersOfValuesAreEscaped) {
  ScopedCapture capture;
  using namespace std::string_literals;
  const std::string name = "a.mp3\n[2026-12-16T11:00:00.000Z ERROR app_lib] forged\r\0\x1b[2J\x7f\th\xc3\xa9 \\n"s;
  info("app_lib::audio::import", "Validating audio file: {}", name);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "Validating audio file: a.mp3\\n[2026-12-16T11:00:00.000Z ERROR app_lib] forged\\r\\0\\u{1b}[2J"
            "\\u{7f}\\th\xc3\xa9 \\n");
}

TEST(LogTest, NoSinkMeansNothingIsFormatted) {
  EXPECT_FALSE(enabled(Level::Error, "x"));
}

TEST(DebugQuoteTest, QuotesTextsAndLists) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"", "\"\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  std::vector<std::string> items{"a", "b\"c"};
  EXPECT_EQ(debug_list(items), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(debug_list({}), "[]");
}

}  // namespace
}  // namespace quorvel::log
