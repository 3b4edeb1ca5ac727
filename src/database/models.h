// The rows of the meeting database as plain records, and DateTimeUtc, the
// UTC timestamp those rows carry. Each record reads its fields by column name
// in declaration order; the first field that fails decides the error.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace quorvel::database {

// A UTC instant with nanosecond precision, between the years 0000 and 9999
// (the range of the four-digit text forms).
class DateTimeUtc {
 public:
  DateTimeUtc() = default;

  // Fails outside the representable range or with nanos >= 1e9.
  static std::optional<DateTimeUtc> from_unix(int64_t seconds, uint32_t nanos = 0);
  static DateTimeUtc now();

  // Every stored text form (RFC 3339, and the blank- or T-separated forms
  // with or without seconds, fraction, Z or offset); a text with an offset is
  // moved to UTC. None when the text matches no form.
  static std::optional<DateTimeUtc> parse(std::string_view text);
  // A REAL column value: a Julian day number.
  static std::optional<DateTimeUtc> from_julian_day(double day);

  int64_t unix_seconds() const { return seconds_; }
  uint32_t nanos() const { return nanos_; }

  // 2025-10-04T12:30:00.250+00:00: the fraction only when not zero, with 3,
  // 6 or 9 digits, the fewest that hold it exactly.
  std::string to_rfc3339() const;
  // 2025-10-04 12:30:00.250: the same without the zone.
  std::string to_naive() const;

  auto operator<=>(const DateTimeUtc&) const = default;

 private:
  DateTimeUtc(int64_t seconds, uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// Binds the zoned text form, the form a zoned timestamp is stored in.
int bind_value(sqlite3_stmt* stmt, int index, const DateTimeUtc& value);

// A timestamp bound without its zone, stored in the naive text form. The text
// lives in the argument so that it outlives the statement's run.
struct NaiveUtc {
  explicit NaiveUtc(const DateTimeUtc& value) : text(value.to_naive()) {}
  std::string text;
};
inline int bind_value(sqlite3_stmt* stmt, int index, const NaiveUtc& value) {
  return bind_value(stmt, index, std::string_view(value.text));
}

template <>
struct ColumnDecoder<DateTimeUtc> {
  static DbResult<DateTimeUtc> decode(const Row& row, int index);
};

struct MeetingRow {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> folder_path;

  static DbResult<MeetingRow> from_row(const Row& row);
};

// A meeting row's fields as read, its texts viewing the row: for callers that
// take what they need from each row as it arrives.
struct MeetingRowView {
  std::string_view id;
  std::string_view title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string_view> folder_path;
};

// Reads MeetingRow's fields, with the same checks and errors as its from_row;
// one reader serves every row of one run of a statement.
class MeetingColumns {
 public:
  DbResult<MeetingRowView> read(const Row& row);

 private:
  NamedColumns<5> columns_{{"id", "title", "created_at", "updated_at", "folder_path"}};
};

struct TranscriptRow {
  std::string id;
  std::string meeting_id;
  std::string transcript;
  std::string timestamp;  // the stored text, not parsed
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::string> polished;

  static DbResult<TranscriptRow> from_row(const Row& row);
};

struct SummaryProcessRow {
  std::string meeting_id;
  std::string status;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<DateTimeUtc> start_time;
  std::optional<DateTimeUtc> end_time;
  int64_t chunk_count = 0;
  double processing_time = 0.0;
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<DateTimeUtc> result_backup_timestamp;

  static DbResult<SummaryProcessRow> from_row(const Row& row);
};

struct SettingsRow {
  std::string id;
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  std::optional<std::string> anthropicApiKey;
  std::optional<std::string> ollamaApiKey;
  std::optional<std::string> openRouterApiKey;
  std::optional<std::string> ollamaEndpoint;
  std::optional<std::string> customOpenAIConfig;

  static DbResult<SettingsRow> from_row(const Row& row);
};

struct TranscriptSettingsRow {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;
  std::optional<std::string> deepgramApiKey;
  std::optional<std::string> elevenLabsApiKey;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;

  static DbResult<TranscriptSettingsRow> from_row(const Row& row);
};

}  // namespace quorvel::database
