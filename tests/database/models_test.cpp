/*
 * Checks how timestamps are parsed, normalised to UTC and written back, and how query results are
 * decoded into row structs. The DateTimeUtc tests are tables of inputs and expected text and need
 * no database. The RowsTest queries select literals under column aliases, so they need no tables,
 * and the SQL literal alone decides which storage class the decoder meets. Refusals come back as
 * empty or error values, which the tests inspect instead of catching exceptions.
 */
#include "database/models.h"

#include <gtest/gtest.h>

#include "database/pool.h"

namespace quorvel::database {
namespace {

// The expected text is in UTC whatever offset the input carries, so a row with another offset also
// tests the conversion.
struct TextCase {
  const char* text;
  const char* zoned;  // nullptr: the text is refused
};

TEST(DateTimeUtcTest, ParsesEveryStoredTextForm) {
  // An offset is subtracted to reach UTC: 12:30 at -01:30 becomes 14:00, and 00:30 at +01:00 falls
  // on the previous day. Fractions come out in groups of three digits, so .5 is written .500, and
  // a tenth digit is dropped. A lower-case t is accepted in the full form with seconds and z, but
  // refused in the short form without them.
  const TextCase cases[] = {
      {"2025-10-04 12:30:00", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04T12:30:00+02:00", "2025-10-04T10:30:00+00:00"},
      {"2025-10-04T12:30Z", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04T12:30:00Z", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04t12:30:00z", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04 12:30", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04 12:30Z", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04 12:30-01:30", "2025-10-04T14:00:00+00:00"},
      {"2025-10-04T12:30", "2025-10-04T12:30:00+00:00"},
      {"2025-10-04 12:30:00.5", "2025-10-04T12:30:00.500+00:00"},
      {"2025-10-04 12:30:00.123456700", "2025-10-04T12:30:00.123456700+00:00"},
      {"2025-10-04T12:30:00.1234567891Z", "2025-10-04T12:30:00.123456789+00:00"},
      {"2025-10-04 12:30:00.250+00:00", "2025-10-04T12:30:00.250+00:00"},
      {"2025-10-04T00:30:00+01:00", "2025-10-03T23:30:00+00:00"},
      {"2024-02-29 00:00:00", "2024-02-29T00:00:00+00:00"},
      {"1969-12-31 23:59:59.999", "1969-12-31T23:59:59.999+00:00"},
      // refused
      {"yesterday", nullptr},
      {"", nullptr},
      {"2025-10-04", nullptr},
      {"2025-10-04 12:30:00 ", nullptr},
      {"2025-10-04 12:30:00.", nullptr},
      {"2025-10-04 12:30.5", nullptr},
      {"2025-10-04t12:30", nullptr},
      {"2025-02-29 12:30:00", nullptr},
      {"2025-13-01 12:30:00", nullptr},
      {"2025-10-04 24:00:00", nullptr},
      {"2025-10-04 12:60:00", nullptr},
      {"2025-10-04 12:30:00+0200", nullptr},
      {"2025-10-04 12:30:00+24:00", nullptr},
      {"25-10-04 12:30:00", nullptr},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    const auto value = DateTimeUtc::parse(c.text);
    if (!c.zoned) {
      EXPECT_FALSE(value.has_value());
      continue;
    }
    // Must be an ASSERT: the next line dereferences value, which is undefined when it is empty.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->to_rfc3339(), c.zoned);
  }
}

TEST(DateTimeUtcTest, WritesTheFewestFractionDigitsInBothForms) {
  struct Case {
    uint32_t nanos;
    const char* zoned;
    const char* naive;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing. A single
  // nanosecond needs all nine, leading zeros included.
  const Case cases[] = {
      {0, "2025-10-04T12:30:00+00:00", "2025-10-04 12:30:00"},
      {250'000'000, "2025-10-04T12:30:00.250+00:00", "2025-10-04 12:30:00.250"},
      {123'456'000, "2025-10-04T12:30:00.123456+00:00", "2025-10-04 12:30:00.123456"},
      {123'456'789, "2025-10-04T12:30:00.123456789+00:00", "2025-10-04 12:30:00.123456789"},
      {1, "2025-10-04T12:30:00.000000001+00:00", "2025-10-04 12:30:00.000000001"},
  };
  // The whole second is fixed here, so the rows differ only in their nanoseconds.
  const auto base = DateTimeUtc::parse("2025-10-04 12:30:00")->unix_seconds();
  for (const auto& c : cases) {
    const auto value = *DateTimeUtc::from_unix(base, c.nanos);
    EXPECT_EQ(value.to_rfc3339(), c.zoned);
    EXPECT_EQ(value.to_naive(), c.naive);
    // Both written forms must parse back to an equal value, so storing and reloading a time loses
    // no digit.
    EXPECT_EQ(DateTimeUtc::parse(c.zoned), value);
    EXPECT_EQ(DateTimeUtc::parse(c.naive), value);
  }
}

TEST(DateTimeUtcTest, JulianDaysAreFlooredBefore1970) {
  struct Case {
    double day;
    const char* zoned;
  };
  // Julian days begin at noon, so midnight falls on a half: 2440587.5 is the start of 1970, and
  // 2440588.0 is twelve hours later, not a day.
  const Case cases[] = {
      {2440587.5, "1970-01-01T00:00:00+00:00"},
      {2440588.5, "1970-01-02T00:00:00+00:00"},
      {2440588.0, "1970-01-01T12:00:00+00:00"},
      {2440587.0, "1969-12-31T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoned);
    const auto value = DateTimeUtc::from_julian_day(c.day);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->to_rfc3339(), c.zoned);
  }
  // A quarter of a second before the epoch lies in the second -1, not 0.
  // (A Julian day near 1970 resolves to some tens of microseconds.)
  const auto before = *DateTimeUtc::from_julian_day(2440587.5 - 0.25 / 86400.0);
  // The offset from the epoch is -0.25 s. Flooring gives second -1 and leaves 0.75 s, so the
  // nanoseconds stay positive at 750'000'000.
  EXPECT_EQ(before.unix_seconds(), -1);
  // Doubles of this size are about 40 microseconds apart when counted in days, so the tolerance of
  // 100 microseconds covers a couple of steps.
  EXPECT_NEAR(before.nanos(), 750'000'000.0, 100'000.0);
  // Infinity and NaN have to be caught before any conversion to an integer, which C++ leaves
  // undefined for them. The finite 1e12 is refused for its range.
  EXPECT_FALSE(DateTimeUtc::from_julian_day(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(DateTimeUtc::from_julian_day(std::nan("")));
  EXPECT_FALSE(DateTimeUtc::from_julian_day(1e12));
  // 2^40 seconds is roughly 34,800 years after 1970, so whole seconds have a range limit too.
  EXPECT_FALSE(DateTimeUtc::from_unix(int64_t{1} << 40));
}

// Rows are decoded from a real in-memory database, so storage classes are
// SQLite's own.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions options;
    options.create_if_missing = true;
    conn_ = std::move(*Connection::open(":memory:", options));
  }
  // An in-memory database lasts only as long as its connection, so each test starts with an empty
  // one.
  std::unique_ptr<Connection> conn_;
};

TEST_F(RowsTest, MeetingTimestampsDecodeFromTextIntegerAndReal) {
  struct Case {
    const char* value_sql;
    const char* zoned;  // nullptr: the row fails
  };
  // The literals are pasted into the SQL as they stand, so their spelling picks the storage class:
  // quotes give TEXT, bare digits an INTEGER read as Unix seconds, a decimal point a REAL read as
  // a Julian day, and x'' a BLOB. Writing 2440588 without .0 would mean a moment in January 1970
  // counted in seconds.
  const Case cases[] = {
      {"'2025-10-04 12:30:00'", "2025-10-04T12:30:00+00:00"},
      {"'2025-10-04T12:30:00+02:00'", "2025-10-04T10:30:00+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-1", "1969-12-31T23:59:59+00:00"},
      {"2440587.5", "1970-01-01T00:00:00+00:00"},
      {"2440588.0", "1970-01-01T12:00:00+00:00"},
      {"'yesterday'", nullptr},
      {"''", nullptr},
      {"x'00'", nullptr},
      {"NULL", nullptr},
      {"999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_sql);
    // The other columns hold valid values, so a failure can only come from created_at.
    const std::string sql = std::string("SELECT 'm1' AS id, 't' AS title, ") + c.value_sql +
                            " AS created_at, '2025-01-01 00:00:00' AS updated_at, NULL AS folder_path";
    auto row = conn_->query_one<MeetingRow>(sql);
    if (!c.zoned) {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().kind, DbError::Kind::ColumnDecode);
      EXPECT_NE(row.error().text().find("created_at"), std::string::npos) << row.error().text();
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error().text();
    EXPECT_EQ(row->created_at.to_rfc3339(), c.zoned);
  }
  auto blob = conn_->query_one<MeetingRow>(
      "SELECT 'm' AS id, 't' AS title, x'00' AS created_at, '2025-01-01' AS updated_at, NULL AS folder_path");
  // A BLOB is refused for its type, before its content could be parsed as a time.
  EXPECT_NE(blob.error().text().find("mismatched types"), std::string::npos);
  auto bad = conn_->query_one<MeetingRow>(
      "SELECT 'm' AS id, 't' AS title, 'yesterday' AS created_at, 'x' AS updated_at, NULL AS folder_path");
  // The updated_at value cannot be parsed either, so this also fixes that the error reported is
  // the one for created_at, quoting the stored text.
  EXPECT_NE(bad.error().text().find("\"yesterday\""), std::string::npos) << bad.error().text();
}

TEST_F(RowsTest, ColumnsAreFoundByNameAndAnAbsentOneFails) {
  // Order does not matter and extra columns are ignored.
  auto row = conn_->query_one<MeetingRow>(
      "SELECT 'x' AS extra, NULL AS folder_path, '2025-10-04 12:30:00' AS updated_at, "
      "'2025-10-04 12:00:00' AS created_at, 'Title' AS title, 'meeting-1' AS id");
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(row->id, "meeting-1");
  EXPECT_EQ(row->title, "Title");
  EXPECT_FALSE(row->folder_path.has_value());

  // An optional field tolerates NULL, not a missing column.
  auto missing = conn_->query_one<MeetingRow>(
      "SELECT 'm' AS id, 't' AS title, '2025-10-04 12:00:00' AS created_at, '2025-10-04 12:00:00' AS updated_at");
  ASSERT_FALSE(missing.has_value());
  // The kind differs from ColumnDecode, so a caller can tell a query lacking a column from a bad
  // value in it.
  EXPECT_EQ(missing.error().kind, DbError::Kind::ColumnNotFound);
  EXPECT_NE(missing.error().text().find("folder_path"), std::string::npos);

  // Names are compared exactly.
  auto wrong_case = conn_->query_one<MeetingRow>(
      "SELECT 'm' AS ID, 't' AS title, '2025-10-04 12:00:00' AS created_at, '2025-10-04 12:00:00' AS updated_at, "
      "NULL AS folder_path");
  // The alias is ID while the row asks for id. SQL itself ignores case in column names, but this
  // lookup does not.
  EXPECT_EQ(wrong_case.error().kind, DbError::Kind::ColumnNotFound);
}

TEST_F(RowsTest, NullsGiveTheirKindsDefaultsAndTextIsKeptAsStored) {
  auto process = conn_->query_one<SummaryProcessRow>(
      "SELECT 'm' AS meeting_id, 'completed' AS status, '2025-10-04 12:00:00' AS created_at, "
      "'2025-10-04 12:00:00' AS updated_at, NULL AS error, NULL AS result, NULL AS start_time, NULL AS end_time, "
      "NULL AS chunk_count, NULL AS processing_time, NULL AS metadata, NULL AS result_backup, "
      "NULL AS result_backup_timestamp");
  ASSERT_TRUE(process.has_value()) << process.error().text();
  EXPECT_FALSE(process->start_time);
  EXPECT_FALSE(process->end_time);
  // A NULL number reads as zero, so afterwards it cannot be told from a stored zero, unlike the
  // start and end times above, which stay empty.
  EXPECT_EQ(process->chunk_count, 0);
  EXPECT_EQ(process->processing_time, 0.0);

  auto transcript = conn_->query_one<TranscriptRow>(
      "SELECT 't1' AS id, 'm1' AS meeting_id, 'hello' AS transcript, 'not a time at all' AS timestamp, "
      "NULL AS summary, NULL AS action_items, NULL AS key_points, NULL AS audio_start_time, NULL AS audio_end_time, "
      "NULL AS duration, NULL AS speaker, NULL AS polished");
  ASSERT_TRUE(transcript.has_value()) << transcript.error().text();
  // This timestamp is plain text and is not parsed, unlike created_at in the meeting rows, where
  // such a value fails the row.
  EXPECT_EQ(transcript->timestamp, "not a time at all");
  EXPECT_FALSE(transcript->speaker || transcript->polished || transcript->audio_start_time ||
               transcript->audio_end_time || transcript->duration);
}

// Nothing is converted to fit the field: 42 does not become "42", nor 3 become 3.0. The CAST
// changes only the storage class and keeps the bytes, so that value passes as text and fails on
// its encoding.
TEST_F(RowsTest, StorageClassesOutsideTheKindAreMismatches) {
  struct Case {
    const char* column;
    const char* value_sql;
  };
  // Each query is a valid transcript row except for one column.
  const Case cases[] = {
      {"transcript", "42"},         // text holding an INTEGER
      {"speaker", "1.5"},           // optional text holding a REAL
      {"summary", "x'41'"},         // optional text holding a BLOB
      {"duration", "3"},            // real holding an INTEGER
      {"transcript", "x'80ff'"},    // BLOB, not text
      {"transcript", "CAST(x'80ff' AS TEXT)"},  // text that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value_sql);
    std::string sql = "SELECT ";
    // The columns not under test are selected as NULL, so the error must name the single column
    // that holds a value.
    for (const char* column : {"id", "meeting_id", "transcript", "timestamp", "summary", "action_items", "key_points",
                               "audio_start_time", "audio_end_time", "duration", "speaker", "polished"}) {
      // "SELECT " is 7 characters long, so a longer string already has a column and needs a comma.
      if (sql.size() > 7) sql += ", ";
      // The string_view makes this compare characters; two plain char pointers would compare
      // addresses.
      sql += (std::string_view(column) == c.column ? std::string(c.value_sql) : std::string("NULL")) + " AS " + column;
    }
    auto row = conn_->query_one<TranscriptRow>(sql);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().kind, DbError::Kind::ColumnDecode);
    EXPECT_NE(row.error().text().find(c.column), std::string::npos) << row.error().text();
  }
}

}  // namespace
}  // namespace quorvel::database
