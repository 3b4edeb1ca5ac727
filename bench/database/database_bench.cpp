// The meeting database's costs: open and migrate an empty file, and insert
// then read back one meeting with 10,000 transcript segments in one
// transaction. The insert is compared with a bare sqlite3_step loop over the
// same statement and rows, the floor this layer can reach: both run several
// repetitions, interleaved, and the ratio is taken per repetition so a burst
// of load on a shared machine skews one pair, not the figure.
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "database/manager.h"
#include "database/models.h"

namespace fs = std::filesystem;
using namespace quorvel::database;

namespace {

using quorvel::bench::check;
using quorvel::bench::Folder;

// The inserts, the read-back check and the items-per-second figures all depend on this count, so
// they stay in step when it changes.
constexpr int kSegments = 10'000;
constexpr const char* kInsertMeeting =
    "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)";
// Both insert benchmarks run this exact text, so their ratio cannot come from different SQL.
// Values are bound by position: moving a column means changing the layer loop, the bare loop and
// the read-back setup together.
constexpr const char* kInsertSegment =
    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
    "speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

struct Segment {
  std::string id;
  std::string text;
  std::string timestamp;
  double start;
  double end;
  std::string speaker;
};

// Built on the first call and kept until the program ends, so every benchmark inserts the same
// rows and the bare loop can bind pointers into these strings.
const std::vector<Segment>& segments() {
  static const std::vector<Segment> rows = [] {
    std::vector<Segment> out;
    for (int i = 0; i < kSegments; ++i) {
      // The index appears twice in the id and keeps it unique: 255 gives
      // transcript-000000ff-0000-4000-8000-0000000000ff. The clock text wraps after 3,600 rows, so
      // row 3661 reads 12:01:01 just as row 61 does, while its start goes on to 5491.5 and its end
      // to 5492.75.
      out.push_back(
          Segment{quorvel::format("transcript-{:08x}-0000-4000-8000-{:012x}", i, i),
                  quorvel::format("Segment {} of the meeting, where somebody says something worth keeping.", i),
                  quorvel::format("2025-10-04T12:{:02}:{:02}+00:00", i / 60 % 60, i % 60), i * 1.5, i * 1.5 + 1.25,
                  std::to_string(i % 3 + 1)});
    }
    return out;
  }();
  return rows;
}

DatabaseManager open_or_die(const fs::path& folder) {
  auto manager = DatabaseManager::open(folder);
  if (!manager) {
    quorvel::print(stderr, "open failed: {}\n", manager.error().text());
    std::exit(1);
  }
  return std::move(*manager);
}

void BM_OpenAndMigrateEmpty(benchmark::State& state) {
  for (auto _ : state) {
    // A new folder for each iteration means no earlier database is found, so the whole migration
    // runs every time.
    Folder folder;
    auto manager = open_or_die(folder.path() / "app");
    // Closing is kept out of the measured time, and comes before the folder's destructor deletes
    // the files.
    state.PauseTiming();
    manager.checkpoint_and_close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAndMigrateEmpty)->Unit(benchmark::kMillisecond);

// Transcripts go first because they refer to meetings by meeting_id. Iterations reuse the same
// ids, so the tables must be emptied between them.
void clear(Connection& conn) { check(conn.execute_batch("DELETE FROM transcripts; DELETE FROM meetings;").has_value(), "clear"); }

void insert_meeting(Connection& conn) {
  check(conn.execute(kInsertMeeting, "meeting-1", "Bench", "2025-10-04T12:00:00+00:00", "2025-10-04T12:00:00+00:00",
                     "/tmp/meeting-1")
            .has_value(),
        "meeting");
}

void BM_InsertLayer(benchmark::State& state) {
  Folder folder;
  auto manager = open_or_die(folder.path() / "app");
  auto conn = *manager.pool().acquire();
  for (auto _ : state) {
    state.PauseTiming();
    clear(*conn);
    state.ResumeTiming();
    // One transaction covers the meeting and all its segments, so each iteration pays for a single
    // commit.
    auto tx = *conn->begin();
    insert_meeting(*conn);
    for (const auto& s : segments()) {
      // The SQL text is passed again for every row, so whatever the layer does to turn it into a
      // statement is part of the measured cost.
      auto done = conn->execute(kInsertSegment, s.id, "meeting-1", s.text, s.timestamp, s.start, s.end,
                                s.end - s.start, s.speaker);
      check(done.has_value(), "insert");
    }
    check(tx.commit().has_value(), "commit");
  }
  state.SetItemsProcessed(state.iterations() * kSegments);
}
// Shared by both inserts because paired_ratios matches the i-th repetition of one with the i-th of
// the other and drops any surplus.
constexpr int kInsertRepetitions = 5;
BENCHMARK(BM_InsertLayer)->Unit(benchmark::kMillisecond)->Repetitions(kInsertRepetitions);

void BM_InsertBareStep(benchmark::State& state) {
  Folder folder;
  // Opening through the manager gives the bare loop the same migrated schema to write to.
  auto manager = open_or_die(folder.path() / "app");
  auto conn = *manager.pool().acquire();
  sqlite3* db = conn->handle();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kInsertSegment, -1, &stmt, nullptr) == SQLITE_OK, "prepare");
  for (auto _ : state) {
    state.PauseTiming();
    clear(*conn);
    state.ResumeTiming();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    // The meeting still goes through the layer, but it is one row beside 10,000, so the ratio
    // reflects the segment loop.
    insert_meeting(*conn);
    for (const auto& s : segments()) {
      // SQLITE_STATIC makes SQLite use the pointer without copying, which holds because the rows
      // outlive the statement and never change. All eight parameters are bound again for each row,
      // so nothing carries over from the previous one.
      sqlite3_bind_text(stmt, 1, s.id.data(), static_cast<int>(s.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, "meeting-1", 9, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, s.text.data(), static_cast<int>(s.text.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, s.timestamp.data(), static_cast<int>(s.timestamp.size()), SQLITE_STATIC);
      sqlite3_bind_double(stmt, 5, s.start);
      sqlite3_bind_double(stmt, 6, s.end);
      sqlite3_bind_double(stmt, 7, s.end - s.start);
      sqlite3_bind_text(stmt, 8, s.speaker.data(), static_cast<int>(s.speaker.size()), SQLITE_STATIC);
      check(sqlite3_step(stmt) == SQLITE_DONE, "step");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(stmt);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_InsertBareStep)->Unit(benchmark::kMillisecond)->Repetitions(kInsertRepetitions);

void BM_ReadBackRows(benchmark::State& state) {
  Folder folder;
  auto manager = open_or_die(folder.path() / "app");
  auto conn = *manager.pool().acquire();
  {
    // The rows are inserted once, outside the measured loop, and this scope ends the transaction
    // object before reading begins.
    auto tx = *conn->begin();
    insert_meeting(*conn);
    for (const auto& s : segments()) {
      check(conn->execute(kInsertSegment, s.id, "meeting-1", s.text, s.timestamp, s.start, s.end, s.end - s.start,
                          s.speaker)
                .has_value(),
            "insert");
    }
    check(tx.commit().has_value(), "commit");
  }
  for (auto _ : state) {
    auto meeting = conn->query_one<MeetingRow>("SELECT * FROM meetings WHERE id = ?", "meeting-1");
    auto rows = conn->query_all<TranscriptRow>("SELECT * FROM transcripts WHERE meeting_id = ?", "meeting-1");
    check(meeting.has_value() && rows.has_value() && rows->size() == kSegments, "read");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_ReadBackRows)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the ratio of the two inserts: the median of
// the ratios of each repetition's pair, with their range.
class RatioReporter : public quorvel::bench::TimesReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratios = paired_ratios("BM_InsertLayer", "BM_InsertBareStep");
    // No pairs exist when a filter left out either insert.
    if (ratios.empty()) return;
    std::vector<double> layer = times_of("BM_InsertLayer");
    std::vector<double> bare = times_of("BM_InsertBareStep");
    // times_of keeps the order of reporting, while median expects sorted input; the ratios already
    // come sorted.
    std::sort(layer.begin(), layer.end());
    std::sort(bare.begin(), bare.end());
    // The verdict rests on the median of the pair ratios, not on the two medians printed before
    // it. Load that slows a pair from 12 and 10 ms to 24 and 20 ms leaves its ratio at 1.20.
    quorvel::print(
        "insert of {} segments over {} paired repetitions: layer {:.2f} ms, bare sqlite3_step loop {:.2f} ms "
        "(medians), ratio {:.2f} (pairs {:.2f} to {:.2f}; target at most 1.50) {}\n",
        kSegments, ratios.size(), median(layer), median(bare), median(ratios), ratios.front(), ratios.back(),
        median(ratios) <= 1.5 ? "met" : "MISSED");
  }
};

}  // namespace

int main(int argc, char** argv) {
  quorvel::log::set_max_level(quorvel::log::Level::Off);
  quorvel::bench::initialize_interleaved(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
