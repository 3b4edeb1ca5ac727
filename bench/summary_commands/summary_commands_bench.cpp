// The summary job commands on a real database file:
//  - api_get_summary for a meeting of 10,000 transcript segments against the
//    same poll for a meeting of 10 (target <= 1.5x), and against bare sqlite3
//    running its two statements;
//  - api_process_transcript with a 3-hour transcript against its two bare
//    statements in one transaction (target <= 2x). The job it starts fails
//    at once on its unknown provider; its write is left out of the time,
//    and the same write stands between two runs of the bare statements.
#include <thread>

#include <benchmark/benchmark.h>

#include "../bare_sqlite.h"
#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "database/manager.h"
#include "database/models.h"
#include "database/repositories/summary.h"
#include "framework/app.h"
#include "summary/commands.h"

using namespace quorvel;

namespace {

// This is a floor, not an exact size: World appends a 46-byte sentence until it is reached, so the
// text ends at 4,348 sentences, 200,008 bytes.
constexpr std::size_t kTranscriptBytes = 200'000;  // about three hours of speech

// The data all benchmarks here share. The folder is declared first, so it exists before the
// database is opened in it and is destroyed after the other members.
struct World {
  bench::Folder folder;
  std::shared_ptr<database::AppState> state;
  framework::AppHandle app = framework::Builder().build({}).value().handle();
  std::string transcript;

  World() {
    auto opened = database::DatabaseManager::open(folder.path());
    bench::check(opened.has_value(), "open database");
    state = std::make_shared<database::AppState>(database::AppState{std::move(*opened)});
    add_meeting("small", 10);
    add_meeting("large", 10'000);
    // With zero segments add_meeting writes neither a chunk nor a summary row, so the first start
    // of this meeting inserts both and later starts update them.
    add_meeting("start", 0);
    while (transcript.size() < kTranscriptBytes) transcript += "We agreed to review the budget before Friday. ";
  }
  const database::Pool& pool() const { return state->db_manager.pool(); }

  // Until the started job has failed the row (its provider is unknown).
  void wait_for_job_end() const {
    // The bound counts polls, not time. Each pass reads the row afresh through the pool and then
    // yields, so the job's thread can get on.
    for (int i = 0; i < 100'000; ++i) {
      auto conn = pool().acquire();
      bench::check(conn.has_value(), "acquire");
      auto status = (*conn)->query_one<std::string>("SELECT status FROM summary_processes WHERE meeting_id = 'start'");
      // An empty result just leads to another poll. The comparison is exact: the "PENDING" that a
      // start writes does not end the wait.
      if (status && *status == "failed") return;
      std::this_thread::yield();
    }
    // Reached only when the polls are used up, so a job that never fails its row stops the
    // benchmark here instead of hanging it.
    bench::check(false, "the job's end");
  }

  // A meeting with `segments` transcript rows and a completed summary.
  void add_meeting(const std::string& id, int segments) {
    auto conn = pool().acquire();
    bench::check(conn.has_value(), "acquire");
    // All inserts below run on this one connection inside this transaction. Otherwise SQLite would
    // commit each of the large meeting's 10,000 segments by itself, which would make the set-up
    // far slower.
    auto tx = (*conn)->begin();
    bench::check(tx.has_value(), "begin");
    const std::string now = "2026-12-15T10:00:00+00:00";
    bench::check((*conn)->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Weekly', ?, ?)",
                                  id, now, now)
                     .has_value(),
                 "insert meeting");
    // The meeting's id is part of each segment id, as in "small-0" and "large-0", so the meetings
    // cannot collide. Starts lie 2.5 s apart: segment 9,999 begins at 24,997.5 s.
    for (int i = 0; i < segments; ++i) {
      bench::check((*conn)
                       ->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) "
                                 "VALUES (?, ?, ?, '00:00', ?)",
                                 quorvel::format("{}-{}", id, i), id,
                                 "We should review the budget and the release timeline before Friday.", i * 2.5)
                       .has_value(),
                   "insert segment");
    }
    // The chunk and the summary row go together: the bare poll joins the two tables on meeting_id,
    // so with either one absent it would find no row.
    if (segments > 0) {
      bench::check((*conn)
                       ->execute("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, "
                                 "created_at) VALUES (?, 't', 'ollama', 'llama3', ?)",
                                 id, now)
                       .has_value(),
                   "insert chunk");
      // The status must be "completed", since poll() checks for it. The four bound times are all
      // the same moment.
      bench::check((*conn)
                       ->execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, "
                                 "start_time, end_time, result) VALUES (?, 'completed', ?, ?, ?, ?, ?)",
                                 id, now, now, now, now,
                                 R"({"english_cache":{"markdown":"# Weekly EN"},"markdown":"# Weekly\n\nShip."})")
                       .has_value(),
                   "insert summary");
    }
    bench::check(tx->commit().has_value(), "commit");
  }
};

// Built on first use and kept until the program ends. Google Benchmark may call a benchmark
// function several times while it settles on an iteration count, and a local World would insert
// its 10,000 segments again each time. Rows written by one benchmark are therefore still there for
// the next.
World& world() {
  static World w;
  return w;
}

void poll(benchmark::State& state, const std::string& id) {
  World& w = world();
  for (auto _ : state) {
    auto reply = summary::api_get_summary(w.app, w.state, id, std::nullopt);
    // Checked inside the timed loop, so a quick error or a poll of an unfinished summary cannot
    // pass for a fast result.
    bench::check(reply.has_value() && reply->status == "completed", "api_get_summary");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_GetSummary10Segments(benchmark::State& state) { poll(state, "small"); }
BENCHMARK(BM_GetSummary10Segments)->Unit(benchmark::kMicrosecond);

void BM_GetSummary10000Segments(benchmark::State& state) { poll(state, "large"); }
BENCHMARK(BM_GetSummary10000Segments)->Unit(benchmark::kMicrosecond);

// The poll's two reads (the summary row with its chunk, the meeting's row).
void BM_GetSummaryBare(benchmark::State& state) {
  // The connection is taken and the parameters are bound once, before the loop, so pool access is
  // not in this figure. The statements are declared after the connection and so are destroyed
  // before it is released.
  auto conn = world().pool().acquire().value();
  bench::Bare summary(conn->handle(),
                      "SELECT p.* FROM summary_processes p JOIN transcript_chunks t ON p.meeting_id = t.meeting_id "
                      "WHERE p.meeting_id = ?");
  bench::Bare meeting(conn->handle(),
                      "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ?");
  summary.text(1, "large");
  meeting.text(1, "large");
  // Each statement must give exactly one row. The second runs only if the first did, so a passing
  // iteration has always run both.
  for (auto _ : state) bench::check(summary.rows() == 1 && meeting.rows() == 1, "bare poll");
}
BENCHMARK(BM_GetSummaryBare)->Unit(benchmark::kMicrosecond);

// Each iteration starts the same meeting again with the full transcript. Only the call up to its
// reply is timed.
void BM_ProcessTranscript(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto reply = summary::api_process_transcript(w.app, w.state, w.transcript, "nope", "llama3", "start",
                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
    bench::check(reply.has_value(), "api_process_transcript");
    // The job's own write is not the command's cost: it ends before the next start.
    state.PauseTiming();
    w.wait_for_job_end();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessTranscript)->Unit(benchmark::kMicrosecond);

// The same two statements, bound and run in one transaction, nothing else.
void BM_BareStartStatements(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // Unlike in BM_GetSummaryBare, taking the connection is timed here, as are the begin and the
    // commit.
    auto conn = w.pool().acquire();
    bench::check(conn.has_value(), "acquire");
    auto tx = (*conn)->begin();
    bench::check(tx.has_value(), "begin");
    const auto now = database::DateTimeUtc::now();
    // The first pass inserts the row and later ones take the conflict branch. SQLite evaluates the
    // right-hand sides against the old row, so result_backup receives the earlier result while
    // result itself stays. created_at is absent from the update, so it keeps the time of the first
    // insert.
    bench::check(
        (*conn)
            ->execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, "
                      "error) VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL) ON CONFLICT(meeting_id) DO UPDATE SET "
                      "status = 'PENDING', updated_at = excluded.updated_at, start_time = excluded.start_time, "
                      "result_backup = result, result_backup_timestamp = excluded.updated_at, result = result, "
                      "error = NULL",
                      "start", now, now, now)
            .has_value(),
        "reset");
    // A conflict replaces every column but the key, created_at included, so the whole 200 KB text
    // is written in each iteration. The provider and model are those BM_ProcessTranscript passes.
    bench::check((*conn)
                     ->execute("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, "
                               "chunk_size, overlap, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(meeting_id) "
                               "DO UPDATE SET transcript_text = excluded.transcript_text, model = excluded.model, "
                               "model_name = excluded.model_name, chunk_size = excluded.chunk_size, "
                               "overlap = excluded.overlap, created_at = excluded.created_at",
                               "start", w.transcript, "nope", "llama3", 40000, 1000, database::DateTimeUtc::now())
                     .has_value(),
                 "chunk");
    bench::check(tx->commit().has_value(), "commit");
    // What the job writes between two starts, untimed here as there.
    state.PauseTiming();
    // This has to follow the commit: SQLite allows one writer at a time, and the connection above
    // is still held while this write goes through the pool.
    bench::check(database::mark_summary_failed(w.pool(), "start", "Unsupported LLM provider: nope").has_value(),
                 "fail the row");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareStartStatements)->Unit(benchmark::kMicrosecond);

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    // The names must match the registered functions, since the times are looked up by them. At
    // 1.5, a small poll of 40 µs allows the large one 60 µs. The bare figure reads the large
    // meeting too.
    print_ratio("api_get_summary: 10,000 segments / 10 segments", "BM_GetSummary10000Segments",
                "BM_GetSummary10Segments", 1.5, "BM_GetSummaryBare", "bare sqlite3 of its two reads");
    print_ratio("api_process_transcript / bare statements (200 KB transcript)", "BM_ProcessTranscript",
                "BM_BareStartStatements", 2.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Set before the first benchmark builds World, so the jobs that fail in each iteration add no
  // log output to the measured times.
  log::set_max_level(log::Level::Off);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
