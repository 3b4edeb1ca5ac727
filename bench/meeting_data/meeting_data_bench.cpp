// The meeting data commands at scale. Two databases are built once: a large
// one of 1,000 meetings with 200,000 segments (8 to 40 words, some not ASCII)
// plus one 10,000-segment meeting, and a small one holding only that meeting.
// Each command runs as its body and reply text, side by side on both, and
// against a bare sqlite3 loop over the same statements on the large file
// (columns copied out; a save binds the same values with ids made the same
// way, a delete removes a meeting the command saved). The ratios and their
// targets are printed last.
#include <filesystem>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "api/api.h"
#include "../bare_sqlite.h"
#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "database/repositories/transcript.h"
#include "shell/dispatcher.h"
#include "json/json.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

using quorvel::bench::Bare;
using quorvel::bench::bare_exec;
using quorvel::bench::check;
using quorvel::bench::Folder;

constexpr int kMeetings = 1'000;
constexpr int kSegments = 200'000;
constexpr int kBigSegments = 10'000;
constexpr const char* kBigId = "meeting-big";
constexpr const char* kFreshId = "meeting-fresh";
// One segment in a hundred carries the rare word; four in ten the common one.
constexpr const char* kRareWord = "zeppelin";
constexpr const char* kCommonWord = "budget";

std::string segment_text(std::mt19937& rng) {
  static const std::vector<std::string> words = {
      "the",    "team",     "agreed", "to",      "ship",    "release", "next",   "week",  "after",
      "review", "customer", "asked",  "about",   "pricing", "we",      "should", "plan",  "café",
      "naïve",  "Müller",   "straße", "déjà",    "vu",      "Ångström", "data",  "model", "notes",
      "action", "item",     "owner",  "friday",  "monday",  "issue",   "fixed",  "test",  "deploy"};
  std::uniform_int_distribution<int> length(8, 40);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  const int n = length(rng);
  const int roll = percent(rng);
  const int at = std::uniform_int_distribution<int>(0, n - 1)(rng);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    if (i == at && roll == 0) {
      text += kRareWord;
    } else if (i == at && roll < 41) {
      text += kCommonWord;
    } else {
      text += words[pick(rng)];
    }
  }
  if (percent(rng) < 10) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<api::TranscriptSegment> make_segments(std::mt19937& rng, int count) {
  std::vector<api::TranscriptSegment> segments;
  segments.reserve(count);
  for (int i = 0; i < count; ++i) {
    segments.push_back({"s", segment_text(rng), quorvel::format("00:{:02}:{:02}", i / 60 % 60, i % 60), i * 1.5,
                        i * 1.5 + 1.25, 1.25, std::to_string(i % 3 + 1)});
  }
  return segments;
}

std::vector<json::Value> as_values(const std::vector<api::TranscriptSegment>& segments) {
  std::vector<json::Value> values;
  values.reserve(segments.size());
  for (const auto& s : segments) values.push_back(json::parse(json::to_text(s)).value());
  return values;
}

api::AppStatePtr open_state(const fs::path& folder) {
  auto manager = database::DatabaseManager::open(folder);
  check(manager.has_value(), "open");
  return std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
}

void save(const api::AppStatePtr& state, const std::string& id, const std::vector<api::TranscriptSegment>& segments) {
  check(database::save_meeting_transcripts(state->db_manager.pool(), "Meeting " + id, segments,
                                           std::string("/recordings/" + id), id)
            .has_value(),
        "save");
}

struct Fixture {
  Folder folder;
  api::AppStatePtr large;
  api::AppStatePtr small;
  std::vector<api::TranscriptSegment> fresh_segments;
  std::vector<json::Value> fresh_meeting;  // the arguments of a new 10,000-segment save

  Fixture() {
    std::mt19937 rng(20251004);
    const auto big = make_segments(rng, kBigSegments);
    large = open_state(folder.path() / "large");
    small = open_state(folder.path() / "small");
    // Meeting sizes from 50 to 350 segments, 200 on average, adding up to kSegments.
    std::uniform_int_distribution<int> size(50, 350);
    int left = kSegments;
    for (int m = 0; m < kMeetings; ++m) {
      const int n = m == kMeetings - 1 ? left : std::min(left - (kMeetings - 1 - m) * 50, size(rng));
      left -= n;
      save(large, quorvel::format("meeting-{:04}", m), make_segments(rng, n));
      if (m == kMeetings / 2) save(large, kBigId, big);
    }
    save(small, kBigId, big);
    fresh_segments = make_segments(rng, kBigSegments);
    fresh_meeting = as_values(fresh_segments);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const api::AppStatePtr& state_for(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().large : fixture().small;
}

const framework::AppHandle kNoApp(nullptr);

void BM_GetMeeting(benchmark::State& state) {
  const auto& db = state_for(state);
  for (auto _ : state) {
    auto details = api::api_get_meeting(kNoApp, db, kBigId, std::nullopt);
    check(details.has_value() && details->transcripts.size() == kBigSegments, "get meeting");
    benchmark::DoNotOptimize(json::to_text(*details));
  }
}

void BM_GetPage(benchmark::State& state) {
  const auto& db = state_for(state);
  for (auto _ : state) {
    auto page = api::api_get_meeting_transcripts(kNoApp, db, kBigId, 100, 5'000);
    check(page.has_value() && page->transcripts.size() == 100, "page");
    benchmark::DoNotOptimize(json::to_text(*page));
  }
}

// Waits for the checkpoint the set-up's commit started in the background and
// folds the rest of the log in, so each timed command starts from a settled
// file on both databases and none competes with the set-up's checkpoint. The
// log keeps its length, as the program's own (passive) checkpoints leave it,
// so a timed commit does not grow the file from nothing.
void settle(const api::AppStatePtr& db) {
  auto conn = db->db_manager.pool().acquire();
  check(conn.has_value() && (*conn)->execute_batch("PRAGMA wal_checkpoint(RESTART)").has_value(), "settle");
}


// Between two timed steps: the fresh meeting saved by the command, or
// removed, and the file settled.
void untimed_save_fresh(benchmark::State& state, const api::AppStatePtr& db) {
  state.PauseTiming();
  check(api::api_save_transcript(kNoApp, db, "Fresh", fixture().fresh_meeting, std::nullopt, std::string(kFreshId),
                                 std::nullopt)
            .has_value(),
        "set up");
  settle(db);
  state.ResumeTiming();
}

void untimed_remove_fresh(benchmark::State& state, const api::AppStatePtr& db) {
  state.PauseTiming();
  check(database::delete_meeting_records(db->db_manager.pool(), kFreshId).value_or(false), "clean up");
  settle(db);
  state.ResumeTiming();
}

void BM_SaveMeeting(benchmark::State& state) {
  const auto& db = state_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<json::Value> transcripts = fixture().fresh_meeting;
    state.ResumeTiming();
    auto saved = api::api_save_transcript(kNoApp, db, "Fresh", std::move(transcripts), std::string("/recordings/f"),
                                          std::string(kFreshId), std::nullopt);
    check(saved.has_value(), "save meeting");
    benchmark::DoNotOptimize(json::to_text(*saved));
    untimed_remove_fresh(state, db);
  }
}

void BM_DeleteMeeting(benchmark::State& state) {
  const auto& db = state_for(state);
  for (auto _ : state) {
    untimed_save_fresh(state, db);
    auto deleted = api::api_delete_meeting(kNoApp, db, kFreshId, std::nullopt);
    check(deleted.has_value(), "delete meeting");
    benchmark::DoNotOptimize(json::to_text(*deleted));
  }
}

// The save's statements, bound as the save binds them, with segment ids made
// the same way; the meeting is removed untimed as after the command.
void BM_SaveMeetingBare(benchmark::State& state) {
  const auto& db = fixture().large;
  const auto& segments = fixture().fresh_segments;
  for (auto _ : state) {
    {
      auto conn = db->db_manager.pool().acquire().value();
      sqlite3* handle = conn->handle();
      bare_exec(handle, "BEGIN");
      const std::string now = database::DateTimeUtc::now().to_rfc3339();
      Bare(handle, "INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at, folder_path) "
                   "VALUES (?, ?, ?, ?, ?)")
          .text(1, kFreshId)
          .text(2, "Fresh")
          .text(3, now)
          .text(4, now)
          .text(5, "/recordings/f")
          .rows();
      check(Bare(handle, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?").text(1, kFreshId).rows() == 1,
            "count");
      Bare insert(handle,
                  "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
                  "duration, speaker) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& segment : segments) {
        insert.text(1, database::new_prefixed_id("transcript-"))
            .text(2, kFreshId)
            .text(3, segment.text)
            .text(4, segment.timestamp)
            .real(5, segment.audio_start_time)
            .real(6, segment.audio_end_time)
            .real(7, segment.duration)
            .maybe_text(8, segment.speaker)
            .rows();
      }
      bare_exec(handle, "COMMIT");
    }
    untimed_remove_fresh(state, db);
  }
}

// The delete's statements on a meeting the command saved.
void BM_DeleteMeetingBare(benchmark::State& state) {
  const auto& db = fixture().large;
  for (auto _ : state) {
    untimed_save_fresh(state, db);
    auto conn = db->db_manager.pool().acquire().value();
    sqlite3* handle = conn->handle();
    bare_exec(handle, "BEGIN");
    check(Bare(handle, "SELECT 1 FROM meetings WHERE id = ?").text(1, kFreshId).rows() == 1, "found");
    for (const char* sql : {"DELETE FROM transcript_chunks WHERE meeting_id = ?",
                            "DELETE FROM summary_processes WHERE meeting_id = ?",
                            "DELETE FROM transcripts WHERE meeting_id = ?", "DELETE FROM meetings WHERE id = ?"})
      Bare(handle, sql).text(1, kFreshId).rows();
    bare_exec(handle, "COMMIT");
  }
}

// The meeting's two reads in their transaction.
void BM_GetMeetingBare(benchmark::State& state) {
  auto conn = fixture().large->db_manager.pool().acquire().value();
  sqlite3* handle = conn->handle();
  Bare meeting(handle, "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ?");
  Bare segments(handle, "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY rowid");
  meeting.text(1, kBigId);
  segments.text(1, kBigId);
  for (auto _ : state) {
    bare_exec(handle, "BEGIN");
    check(meeting.rows() == 1 && segments.rows() == kBigSegments, "get meeting");
    bare_exec(handle, "COMMIT");
  }
}

// The page's count and its rows.
void BM_GetPageBare(benchmark::State& state) {
  auto conn = fixture().large->db_manager.pool().acquire().value();
  sqlite3* handle = conn->handle();
  Bare count(handle, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?");
  Bare page(handle,
            "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC, rowid ASC LIMIT ? OFFSET ?");
  count.text(1, kBigId);
  page.text(1, kBigId).integer(2, 100).integer(3, 5'000);
  for (auto _ : state) check(count.rows() == 1 && page.rows() == 100, "page");
}

const char* query_for(const benchmark::State& state) { return state.range(0) == 0 ? kRareWord : kCommonWord; }

void BM_Search(benchmark::State& state) {
  const char* query = query_for(state);
  Result<std::string> found;
  for (auto _ : state) {
    // The body and its reply text as the dispatcher makes it.
    found = shell::detail::reply_text(api::api_search_transcripts(kNoApp, fixture().large, query, std::nullopt));
    check(found.has_value(), "search");
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(json::parse(found.value()).value().as_array().size());
}

// The floor: the same statement stepped by hand, its four columns copied out.
void BM_SearchBare(benchmark::State& state) {
  const std::string pattern = std::string("%") + query_for(state) + "%";
  auto conn = fixture().large->db_manager.pool().acquire().value();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(conn->handle(), database::kSearchTranscriptsSql.data(),
                           static_cast<int>(database::kSearchTranscriptsSql.size()), &stmt, nullptr) == SQLITE_OK,
        "prepare");
  auto text = [&](int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  };
  for (auto _ : state) {
    std::vector<std::array<std::string, 4>> rows;
    sqlite3_bind_text(stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2), text(3)});
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(stmt);
}

void BM_GetMeetings(benchmark::State& state) {
  Result<std::string> meetings;
  for (auto _ : state) {
    meetings = shell::detail::reply_text(api::api_get_meetings(kNoApp, fixture().large, std::nullopt));
    check(meetings.has_value(), "list");
    benchmark::DoNotOptimize(meetings);
  }
  check(json::parse(meetings.value()).value().as_array().size() == kMeetings + 1, "list size");
}

void BM_GetMeetingsBare(benchmark::State& state) {
  auto conn = fixture().large->db_manager.pool().acquire().value();
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(conn->handle(), "SELECT * FROM meetings ORDER BY created_at DESC", -1, &stmt, nullptr) ==
            SQLITE_OK,
        "prepare");
  auto text = [&](int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  };
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.emplace_back(text(0), text(1));
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(stmt);
}

// Argument 0 runs on the large database (or the rare query), 1 on the small
// one (or the common query). Each runs several repetitions, interleaved with
// the others', so the two sides of a ratio are paired by repetition and saw
// the same load.
constexpr int kRepetitions = 5;
BENCHMARK(BM_GetMeeting)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPage)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMeeting)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteMeeting)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchBare)->Arg(0)->Arg(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeetings)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeetingsBare)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeetingBare)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPageBare)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMeetingBare)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteMeetingBare)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each ratio beside its target: the median over
// the pairs of repetitions, with the lowest and highest pair.
class RatioReporter : public bench::TimesReporter {
 public:
  static constexpr std::string_view kBareLabel = "bare sqlite3 on the large file";
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The rows against the one-meeting file, each with the same command on the
    // large file against bare sqlite3 beside it.
    print_paired("api_get_meeting, large / one-meeting database", "BM_GetMeeting/0", "BM_GetMeeting/1", 1.5,
                 "BM_GetMeetingBare", kBareLabel);
    print_paired("api_get_meeting_transcripts (100 at 5,000), large / one-meeting", "BM_GetPage/0", "BM_GetPage/1",
                 1.5, "BM_GetPageBare", kBareLabel);
    print_paired("api_save_transcript of 10,000 segments, large / one-meeting", "BM_SaveMeeting/0",
                 "BM_SaveMeeting/1", 1.5, "BM_SaveMeetingBare", kBareLabel);
    print_paired("api_delete_meeting of 10,000 segments, large / one-meeting", "BM_DeleteMeeting/0",
                 "BM_DeleteMeeting/1", 1.5, "BM_DeleteMeetingBare", kBareLabel);
    print_paired("that page / the whole 10,000-segment meeting", "BM_GetPage/0", "BM_GetMeeting/0", 0.1);
    print_paired("api_search_transcripts ~1% / bare loop", "BM_Search/0", "BM_SearchBare/0", 1.3);
    print_paired("api_search_transcripts ~40% / bare loop", "BM_Search/1", "BM_SearchBare/1", 2.0);
    print_paired("api_get_meetings / bare loop", "BM_GetMeetings", "BM_GetMeetingsBare", 1.5);
  }

};

}  // namespace

int main(int argc, char** argv) {
  log::set_max_level(log::Level::Error);
  bench::initialize_interleaved(argc, argv);
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
