/*
 * Converts between calendar dates, day numbers and Unix seconds with integer arithmetic, and
 * writes instants as text. UTC text floors the seconds into a day and a rest, turns the day into a
 * date, then divides the rest into hours, minutes and seconds. Local text goes through the C
 * library instead and depends on the process's time zone.
 */
#include "base/time.h"

#include <ctime>

#include "base/format.h"

namespace quorvel::time {

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Howard Hinnant's algorithms over 400-year eras.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Years here start in March, so the leap day comes last: 2024-02-29 counts as year 2023, day 365
  // from zero.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

DaySplit split_unix_seconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates towards zero: -1 gives day 0, rest -1, which becomes day -1, second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return {days, rest};
}

std::string format_utc_whole_seconds(int64_t unix_seconds) {
  const auto split = split_unix_seconds(unix_seconds);
  const auto date = civil_from_days(split.days);
  const int64_t s = split.seconds_of_day;
  return quorvel::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, s / 3600,
                         s / 60 % 60, s % 60);
}

std::string format_local(std::chrono::system_clock::time_point at, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  // When the text does not fit, strftime returns 0 and the result is empty.
  const std::size_t n = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, n);
}

}  // namespace quorvel::time
