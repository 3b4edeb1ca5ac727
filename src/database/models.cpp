/*
 * Converts between SQLite values and the records of the meeting database, with most of the work
 * spent on timestamps. A text timestamp goes first through a reader of fixed positions and, if
 * that gives nothing, through a scanner that accepts more forms. Both turn the date into days, add
 * the time of day, subtract the offset and finish in the range check of from_unix, where integer
 * and real columns also end up. Writing reverses this by splitting the seconds into a date and a
 * time. The row readers take one column after another and return at the first that fails.
 */
#include "database/models.h"

#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/time.h"

namespace quorvel::database {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The bounds are the first second of year 0 and the last second of year 9999, -62167219200 and
// 253402300799, so the year fits in four digits when formatted.
const int64_t kMinSeconds = time::days_from_civil(0, 1, 1) * kSecondsPerDay;
const int64_t kMaxSeconds = time::days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// A cursor over the text being parsed.
class Scanner {
 public:
  // The scanner views the text, which must outlive it. A read that fails leaves the position where
  // it was, so the caller can try another alternative at the same place.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  std::optional<char> take_any(std::string_view chars) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) return text_[pos_++];
    return std::nullopt;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(size_t n) {
    // The length is checked before any character is read, and the position moves only after all n
    // digits have passed. Signs and blanks are not digits, so "+1" fails for n = 2.
    if (pos_ + n > text_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return value;
  }
  // One or more digits of a fraction of a second, as nanoseconds (digits past
  // the ninth are dropped).
  std::optional<uint32_t> fraction() {
    uint32_t nanos = 0;
    size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Later digits are consumed but not added, which keeps the value below one billion and
      // within 32 bits while the scanner still moves past the whole fraction.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: "25" gives 25 with a count of 2, and seven
    // multiplications make it 250000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// The gate for values from outside: text, integer and Julian day all pass through it. It also
// catches a valid local time whose offset moves it out of range, such as
// 9999-12-31T23:59:59-01:00.
std::optional<DateTimeUtc> DateTimeUtc::from_unix(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= 1'000'000'000u) return std::nullopt;
  return DateTimeUtc(seconds, nanos);
}

// Skips the range check of from_unix, since a 64-bit count of nanoseconds reaches only about 292
// years to either side of 1970.
DateTimeUtc DateTimeUtc::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. For
  // -1500000000 ns, the pair -1 and -500000000 becomes -2 and 500000000, the same instant with
  // nanos not negative.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return DateTimeUtc(seconds, static_cast<uint32_t>(rest));
}

namespace {

// The forms this program stores, "YYYY-MM-DD HH:MM:SS" or with a T, then an
// optional fraction and nothing, Z or a numeric offset, read without the
// general scanner. Anything else, or out of range, is left to it; what this
// answers is what it would answer.
std::optional<DateTimeUtc> parse_stored_form(std::string_view t) {
  // Nineteen characters is the length up to the seconds, so the fixed indexes below, the highest
  // being 18, need no further bounds check.
  if (t.size() < 19) return std::nullopt;
  const auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // These are the positions other than the separators at 4, 7, 10, 13 and 16. Returning nothing is
  // not a final refusal: parse then tries its scanner on the same text.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(i)) return std::nullopt;
  }
  if (t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // Does no checking of its own, so it may be used only on positions already known to hold digits.
  // The year "2025" is read as 20 * 100 + 25.
  const auto two = [&](size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
  const int year = two(0) * 100 + two(2);
  const int month = two(5);
  const int day = two(8);
  const int hour = two(11);
  const int minute = two(14);
  const int second = two(17);
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < t.size() && digit(pos)) {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(t[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_seconds = 0;
  const std::string_view zone = t.substr(pos);
  // Z means an offset of zero, which is already set; the branch keeps it from reaching the refusal
  // at the end of the chain.
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digit(pos + 1) && digit(pos + 2) &&
             zone[3] == ':' && digit(pos + 4) && digit(pos + 5)) {
    const int oh = two(pos + 1);
    const int om = two(pos + 4);
    if (oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
    offset_seconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (!zone.empty()) {
    return std::nullopt;
  }
  // The month is checked before it is used to look up the length of the month. 2024-02-29 passes
  // and 2025-02-29 does not.
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || static_cast<unsigned>(day) > time::days_in_month(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days = time::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because local time is UTC plus offset: 12:30:00+05:30 is 45000 -
  // 19800 = 25200 seconds into the day, or 07:00:00 UTC.
  return DateTimeUtc::from_unix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds, nanos);
}

}  // namespace

// The forms accepted are: RFC 3339 (T, t or blank between date and time,
// seconds required, Z, z or a numeric offset required), and date, blank or T,
// HH:MM, optionally :SS with an optional fraction, then nothing, Z or an
// offset. A text without a zone is UTC.
std::optional<DateTimeUtc> DateTimeUtc::parse(std::string_view text) {
  // The quick reader's refusal covers both unfamiliar forms and impossible dates, so the text is
  // read again from its start, and the range checks are repeated below.
  if (auto stored = parse_stored_form(text)) return stored;
  Scanner s(text);
  const auto year = s.digits(4);
  if (!year || !s.take('-')) return std::nullopt;
  const auto month = s.digits(2);
  if (!month || !s.take('-')) return std::nullopt;
  const auto day = s.digits(2);
  if (!day) return std::nullopt;
  // The separator is kept because a lower-case t is accepted or refused only once the seconds and
  // the zone are known.
  const auto separator = s.take_any(" Tt");
  if (!separator) return std::nullopt;
  const auto hour = s.digits(2);
  if (!hour || !s.take(':')) return std::nullopt;
  const auto minute = s.digits(2);
  if (!minute) return std::nullopt;
  int second = 0;
  uint32_t nanos = 0;
  bool has_seconds = false;
  // Without a second colon the seconds stay 0, so "12:30" means 12:30:00. A fraction is looked for
  // only after seconds, which makes "12:30.5" fail at the check for leftover text.
  if (s.take(':')) {
    const auto sec = s.digits(2);
    if (!sec) return std::nullopt;
    second = *sec;
    has_seconds = true;
    if (s.take('.')) {
      const auto f = s.fraction();
      if (!f) return std::nullopt;
      nanos = *f;
    }
  }
  int offset_seconds = 0;
  bool has_zone = false;
  bool lower_case_zone = false;
  if (const auto z = s.take_any("Zz")) {
    has_zone = true;
    lower_case_zone = *z == 'z';
  } else if (const auto sign = s.take_any("+-")) {
    const auto oh = s.digits(2);
    if (!oh || !s.take(':')) return std::nullopt;
    const auto om = s.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = (*oh * 3600 + *om * 60) * (*sign == '-' ? -1 : 1);
    has_zone = true;
  }
  // The whole text must be used up; even a trailing blank after a valid timestamp makes it
  // unrecognised.
  if (!s.done()) return std::nullopt;
  // Lower-case t and z belong to RFC 3339 alone, which needs seconds and a zone.
  if ((*separator == 't' || lower_case_zone) && !(has_seconds && has_zone)) return std::nullopt;

  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || static_cast<unsigned>(*day) > time::days_in_month(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  // A leap second written as 60 is refused, not moved to the next minute.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const int64_t days = time::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A negative offset moves the instant later: 01:00-02:00 is 3600 + 7200 = 10800 seconds into the
  // day, or 03:00 UTC.
  const int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + second - offset_seconds;
  return from_unix(seconds, nanos);
}

std::optional<DateTimeUtc> DateTimeUtc::from_julian_day(double day) {
  // Julian days turn over at noon, so Unix time 0, a midnight, is day 2440587.5. Day 2440588.0
  // gives 0.5 * 86400 = 43200, noon on 1970-01-01.
  const double seconds = (day - 2440587.5) * 86400.0;
  // This must come before the range test: comparisons with NaN are false, so NaN would pass that
  // test and reach the integer cast.
  if (!std::isfinite(seconds)) return std::nullopt;
  // Floored, so that an instant before 1970 keeps its place: -0.25 s is
  // 0.75 s past the second -1, not 0.25 s past the second 0.
  const double whole = std::floor(seconds);
  if (whole < static_cast<double>(kMinSeconds) || whole > static_cast<double>(kMaxSeconds)) return std::nullopt;
  // A double holding a present-day Julian day has steps of about 40 microseconds, so the lower
  // digits of nanos carry no real precision. The clamps after this keep the value acceptable to
  // from_unix.
  double nanos = std::floor((seconds - whole) * 1e9);
  if (nanos >= 1e9) nanos = 999'999'999;
  if (nanos < 0) nanos = 0;
  return from_unix(static_cast<int64_t>(whole), static_cast<uint32_t>(nanos));
}

namespace {

std::string format_instant(int64_t unix_seconds, uint32_t nanos, char separator, std::string_view zone) {
  const auto split = time::split_unix_seconds(unix_seconds);
  const auto date = time::civil_from_days(split.days);
  const int64_t sod = split.seconds_of_day;
  // For second 45296 of the day, the divisions give 12, then 754 % 60 = 34, then 56: 12:34:56.
  std::string out = quorvel::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", date.year, date.month, date.day, separator,
                                    sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos != 0) {
    // The widest unit that divides evenly is tried first. The padding keeps leading zeros that
    // carry value: 5000000 ns prints as .005, and 5000 ns as .000005.
    if (nanos % 1'000'000 == 0) {
      out += quorvel::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += quorvel::format(".{:06}", nanos / 1'000);
    } else {
      out += quorvel::format(".{:09}", nanos);
    }
  }
  out += zone;
  return out;
}

}  // namespace

// Both text forms can be read back by parse to the same instant: this one through its zero offset,
// the naive one because text without a zone counts as UTC.
std::string DateTimeUtc::to_rfc3339() const { return format_instant(seconds_, nanos_, 'T', "+00:00"); }
std::string DateTimeUtc::to_naive() const { return format_instant(seconds_, nanos_, ' ', ""); }

int bind_value(sqlite3_stmt* stmt, int index, const DateTimeUtc& value) {
  const std::string text = value.to_rfc3339();
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, which is needed because
  // `text` is gone when this function returns.
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

DbResult<DateTimeUtc> ColumnDecoder<DateTimeUtc>::decode(const Row& row, int index) {
  const auto name = row.column_name(index);
  sqlite3_stmt* stmt = row.handle();
  // SQLite stores a type with each value, not strictly per column, so rows of one column can reach
  // different cases here.
  switch (row.storage_class(index)) {
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, because sqlite3_column_text may convert the
      // value and the count must describe the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      const std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
      if (auto value = DateTimeUtc::parse(text)) return *value;
      return DbErr(
          DbError::column_decode(name, quorvel::format("the text \"{}\" is not a recognised timestamp", text)));
    }
    // Integers are whole Unix seconds. A present-day time in milliseconds, such as 1700000000000,
    // lies above the upper bound and gives an error instead of a date far in the future.
    case SQLITE_INTEGER: {
      const int64_t seconds = sqlite3_column_int64(stmt, index);
      if (auto value = DateTimeUtc::from_unix(seconds)) return *value;
      return DbErr(DbError::column_decode(name, quorvel::format("the Unix time {} is out of range", seconds)));
    }
    // The storage class changes the meaning of a number: the real 2440588.0 is noon on 1970-01-01,
    // while the integer 2440588 is a time on 1970-01-29.
    case SQLITE_FLOAT: {
      const double day = sqlite3_column_double(stmt, index);
      if (auto value = DateTimeUtc::from_julian_day(day)) return *value;
      return DbErr(DbError::column_decode(name, quorvel::format("the Julian day {} is out of range", day)));
    }
    case SQLITE_NULL:
      return DbErr(DbError::column_decode(name, "unexpected null; expected a timestamp"));
    // With the other four storage classes handled above, what arrives here is a BLOB.
    default:
      return DbErr(type_mismatch(row, index, "TEXT, INTEGER or REAL"));
  }
}

// ---- rows ---------------------------------------------------------------------

DbResult<MeetingRowView> MeetingColumns::read(const Row& row) {
  // The numbers index the name list in `columns_`, so the two must be changed together. The texts
  // view SQLite's memory and must be copied before the statement steps on or is finalized.
  MeetingRowView r;
  r.id = TRY(columns_.get<std::string_view>(row, 0));
  r.title = TRY(columns_.get<std::string_view>(row, 1));
  r.created_at = TRY(columns_.get<DateTimeUtc>(row, 2));
  r.updated_at = TRY(columns_.get<DateTimeUtc>(row, 3));
  r.folder_path = TRY(columns_.get<std::optional<std::string_view>>(row, 4));
  return r;
}

DbResult<MeetingRow> MeetingRow::from_row(const Row& row) {
  // Builds a new column reader for this one row; a loop over many rows can keep one MeetingColumns
  // instead. The assignments below copy the viewed texts, so the record may outlive the row.
  const MeetingRowView view = TRY(MeetingColumns().read(row));
  MeetingRow r;
  r.id = view.id;
  r.title = view.title;
  r.created_at = view.created_at;
  r.updated_at = view.updated_at;
  // A NULL path stays an absent value, whereas an empty text becomes a present, empty string.
  if (view.folder_path) r.folder_path.emplace(*view.folder_path);
  return r;
}

DbResult<TranscriptRow> TranscriptRow::from_row(const Row& row) {
  TranscriptRow r;
  r.id = TRY(row.get<std::string>("id"));
  r.meeting_id = TRY(row.get<std::string>("meeting_id"));
  r.transcript = TRY(row.get<std::string>("transcript"));
  // Kept as text, so a timestamp that parse would refuse does not make the whole transcript row
  // fail.
  r.timestamp = TRY(row.get<std::string>("timestamp"));
  r.summary = TRY(row.get<std::optional<std::string>>("summary"));
  r.action_items = TRY(row.get<std::optional<std::string>>("action_items"));
  r.key_points = TRY(row.get<std::optional<std::string>>("key_points"));
  r.audio_start_time = TRY(row.get<std::optional<double>>("audio_start_time"));
  r.audio_end_time = TRY(row.get<std::optional<double>>("audio_end_time"));
  r.duration = TRY(row.get<std::optional<double>>("duration"));
  r.speaker = TRY(row.get<std::optional<std::string>>("speaker"));
  r.polished = TRY(row.get<std::optional<std::string>>("polished"));
  return r;
}

DbResult<SummaryProcessRow> SummaryProcessRow::from_row(const Row& row) {
  SummaryProcessRow r;
  r.meeting_id = TRY(row.get<std::string>("meeting_id"));
  r.status = TRY(row.get<std::string>("status"));
  r.created_at = TRY(row.get<DateTimeUtc>("created_at"));
  r.updated_at = TRY(row.get<DateTimeUtc>("updated_at"));
  r.error = TRY(row.get<std::optional<std::string>>("error"));
  r.result = TRY(row.get<std::optional<std::string>>("result"));
  r.start_time = TRY(row.get<std::optional<DateTimeUtc>>("start_time"));
  r.end_time = TRY(row.get<std::optional<DateTimeUtc>>("end_time"));
  // The zero defaults in the record are no fallback for this column or the next: a read that fails
  // returns its error, and the partly filled record is dropped.
  r.chunk_count = TRY(row.get<int64_t>("chunk_count"));
  r.processing_time = TRY(row.get<double>("processing_time"));
  r.metadata = TRY(row.get<std::optional<std::string>>("metadata"));
  r.result_backup = TRY(row.get<std::optional<std::string>>("result_backup"));
  r.result_backup_timestamp = TRY(row.get<std::optional<DateTimeUtc>>("result_backup_timestamp"));
  return r;
}

DbResult<SettingsRow> SettingsRow::from_row(const Row& row) {
  SettingsRow r;
  r.id = TRY(row.get<std::string>("id"));
  r.provider = TRY(row.get<std::string>("provider"));
  r.model = TRY(row.get<std::string>("model"));
  r.whisperModel = TRY(row.get<std::string>("whisperModel"));
  // The keys from here on, the endpoint and the custom configuration are optional, so a row with
  // none of them set still loads; the four fields above are read as plain strings.
  r.groqApiKey = TRY(row.get<std::optional<std::string>>("groqApiKey"));
  r.openaiApiKey = TRY(row.get<std::optional<std::string>>("openaiApiKey"));
  r.anthropicApiKey = TRY(row.get<std::optional<std::string>>("anthropicApiKey"));
  r.ollamaApiKey = TRY(row.get<std::optional<std::string>>("ollamaApiKey"));
  r.openRouterApiKey = TRY(row.get<std::optional<std::string>>("openRouterApiKey"));
  r.ollamaEndpoint = TRY(row.get<std::optional<std::string>>("ollamaEndpoint"));
  r.customOpenAIConfig = TRY(row.get<std::optional<std::string>>("customOpenAIConfig"));
  return r;
}

// Some column names, such as groqApiKey, also occur in SettingsRow. Nothing here checks which
// table the row came from, so the caller's query must select from the right one.
DbResult<TranscriptSettingsRow> TranscriptSettingsRow::from_row(const Row& row) {
  TranscriptSettingsRow r;
  r.id = TRY(row.get<std::string>("id"));
  r.provider = TRY(row.get<std::string>("provider"));
  r.model = TRY(row.get<std::string>("model"));
  r.whisperApiKey = TRY(row.get<std::optional<std::string>>("whisperApiKey"));
  r.deepgramApiKey = TRY(row.get<std::optional<std::string>>("deepgramApiKey"));
  r.elevenLabsApiKey = TRY(row.get<std::optional<std::string>>("elevenLabsApiKey"));
  r.groqApiKey = TRY(row.get<std::optional<std::string>>("groqApiKey"));
  r.openaiApiKey = TRY(row.get<std::optional<std::string>>("openaiApiKey"));
  return r;
}

}  // namespace quorvel::database
