// The anchor of the benchmarks on a database file: the same statements run
// on the sqlite3 API alone, every column of every row copied out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_support.h"

namespace quorvel::bench {

// One statement of the bare loops, on the sqlite3 API alone.
class Bare {
 public:
  Bare(sqlite3* db, std::string_view sql) {
    bench::check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK, sql);
  }
  ~Bare() { sqlite3_finalize(stmt_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  Bare& text(int i, std::string_view value) {
    sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Bare& real(int i, std::optional<double> value) {
    value ? sqlite3_bind_double(stmt_, i, *value) : sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Bare& maybe_text(int i, const std::optional<std::string>& value) {
    return value ? text(i, *value) : (sqlite3_bind_null(stmt_, i), *this);
  }
  Bare& integer(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // Steps to the end, calling `row` with the statement on every row.
  template <class Row>
  std::size_t each(Row row) {
    std::size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      ++n;
      row(stmt_);
    }
    bench::check(rc == SQLITE_DONE, "step");
    sqlite3_reset(stmt_);
    return n;
  }
  // Steps to the end, copying every column of every row out.
  std::size_t rows() {
    const std::size_t n = each([this](sqlite3_stmt* stmt) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_TEXT:
            cells_.emplace_back(column_text(stmt, c));
            break;
          case SQLITE_FLOAT:
            numbers_.push_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_INTEGER:
            numbers_.push_back(static_cast<double>(sqlite3_column_int64(stmt, c)));
            break;
          default:
            break;
        }
      }
    });
    benchmark::DoNotOptimize(cells_);
    benchmark::DoNotOptimize(numbers_);
    cells_.clear();
    numbers_.clear();
    return n;
  }
  // A column's text ("" for NULL), valid until the statement moves on.
  static std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<std::string> cells_;
  std::vector<double> numbers_;
};

inline void bare_exec(sqlite3* db, const char* sql) { bench::check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

}  // namespace quorvel::bench
