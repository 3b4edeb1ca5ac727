// Calendar arithmetic for UTC instants: proleptic Gregorian dates and Unix
// seconds, with no dependence on the process's time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::time {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

// Days since 1970-01-01 of a valid date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);

// Splits Unix seconds into the day number and the seconds of that day
// (0..86399), flooring so that instants before 1970 land on the right day.
struct DaySplit {
  int64_t days;
  int64_t seconds_of_day;
};
DaySplit split_unix_seconds(int64_t seconds);

// RFC 3339 in UTC with whole seconds and "Z", e.g. "2026-03-09T14:05:00Z".
std::string format_utc_whole_seconds(int64_t unix_seconds);

// `at` in the process's local time zone through strftime `pattern` (up to 63
// characters of output).
std::string format_local(std::chrono::system_clock::time_point at, const char* pattern);

}  // namespace quorvel::time
