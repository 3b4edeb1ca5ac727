// The sync panel against its floors: the account list over 1,000 meetings
// against the bare query of the same columns plus the compact write of those
// rows; sending a meeting with 500 attendees against the bare cleaning and
// the meeting update and queue upsert it comes down to.
#include <memory>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/unicode.h"
#include "vorlis_sync/commands.h"
#include "vorlis_sync/queue.h"
#include "database/manager.h"
#include "platform/allocator.h"
#include "json/json.h"
#include "vorlis_sync/participant_commands.h"

using namespace quorvel;

namespace {

constexpr int kMeetings = 1'000;
constexpr int kAttendees = 500;

struct World {
  bench::Folder folder;
  std::shared_ptr<database::AppState> state;

  World() {
    auto opened = database::DatabaseManager::open(folder.path());
    bench::check(opened.has_value(), "open database");
    state = std::make_shared<database::AppState>(database::AppState{std::move(*opened)});
    auto conn = state->db_manager.pool().acquire();
    bench::check(conn.has_value(), "acquire");
    bench::check((*conn)->execute_batch("BEGIN").has_value(), "begin");
    for (int i = 0; i < kMeetings; ++i) {
      bench::check((*conn)
                       ->execute("INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, "
                                 "vorlis_account_id, vorlis_account_name) VALUES (?, ?, ?, 'x', 'synced', ?, ?)",
                                 quorvel::format("m{}", i), quorvel::format("Weekly review {}", i),
                                 quorvel::format("2026-07-{:02}T{:02}:{:02}:00+00:00", 1 + i % 28, i % 24, i % 60),
                                 quorvel::format("acc-{}", i % 20), quorvel::format("Account {}", i % 20))
                       .has_value(),
                   "meeting");
    }
    bench::check((*conn)->execute_batch("COMMIT").has_value(), "commit");
    json::Array list;
    for (int i = 0; i < kAttendees; ++i) {
      list.emplace_back(json::Object{{"email", quorvel::format("  Person.{}@Example.com ", i)},
                                     {"name", quorvel::format(" Person {} ", i)},
                                     {"self", i == 0}});
    }
    attendees = json::Value(std::move(list));
  }

  json::Value attendees;
};

World& world() {
  static World w;
  return w;
}

void BM_MeetingsByAccount(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto value = vorlis_sync::vorlis_sync_meetings_by_account(w.state);
    bench::check(value.has_value(), "meetings by account");
    benchmark::DoNotOptimize(json::to_text(*value));
  }
}

// The same rows read as text and written as an array of flat objects.
void BM_BareQueryAndWrite(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto conn = w.state->db_manager.pool().acquire().value();
    auto stmt = conn->prepare(
                        "SELECT id, title, created_at, vorlis_sync, vorlis_account_id, vorlis_account_name "
                        "FROM meetings ORDER BY created_at DESC")
                    .value();
    json::Array rows;
    while (stmt.step().value()) {
      const database::Row row = stmt.row();
      json::Object object;
      for (int i = 0; i < row.column_count(); ++i) {
        auto text = row.get_at<std::optional<std::string>>(i).value();
        if (text) object.insert_or_assign(std::string(row.column_name(i)), std::move(*text));
      }
      rows.emplace_back(std::move(object));
    }
    benchmark::DoNotOptimize(json::to_text(json::Value(std::move(rows))));
  }
}

// The meeting that is sent: an account list row, so both loops write one
// present row, and without a summary, so one push is queued.
constexpr const char* kSentMeeting = "m7";

void BM_EnqueueMeeting(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto reply = vorlis_sync::vorlis_sync_enqueue_meeting(w.state, kSentMeeting, "evt-1", w.attendees, "acc-7",
                                                          std::nullopt, std::nullopt, std::nullopt);
    bench::check(reply.has_value(), "enqueue meeting");
  }
}

std::string trimmed_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? std::string(unicode::trim(value->as_string())) : std::string();
}

// The same cleaning written out, the stored list's text reused in the
// payload, and the two statements on one connection.
void BM_BareCleaningAndStatements(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const json::Value given = w.attendees;
    json::Array kept;
    kept.reserve(given.as_array().size());
    for (const json::Value& element : given.as_array()) {
      json::Object attendee;
      attendee.insert_or_assign("email", trimmed_text(element, "email"));
      attendee.insert_or_assign("name", trimmed_text(element, "name"));
      attendee.insert_or_assign("self", element.find("self")->as_bool());
      kept.emplace_back(std::move(attendee));
    }
    const std::string list = json::to_text(json::Value(std::move(kept)));
    const std::string payload = R"({"account_id":"acc-7","attendees":)" + list + R"(,"event_id":"evt-1"})";
    const std::string now = vorlis_sync::sync_time_now();
    auto conn = w.state->db_manager.pool().acquire().value();
    auto updated = conn->execute("UPDATE meetings SET vorlis_sync = 'pending', vorlis_event_id = ?, "
                                 "vorlis_attendees = ?, vorlis_account_id = ? WHERE id = ?",
                                 "evt-1", list, "acc-7", kSentMeeting);
    bench::check(updated.has_value(), updated ? "update" : "update: " + updated.error().text());
    auto upserted = conn->execute("INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, "
                                  "attempts, next_attempt_at, created_at) VALUES (?, ?, 'transcript', ?, 0, ?, ?) "
                                  "ON CONFLICT (client_meeting_id, kind) DO UPDATE SET payload_json = "
                                  "excluded.payload_json, attempts = 0, next_attempt_at = excluded.next_attempt_at",
                                  "wsq-bench", kSentMeeting, payload, now, now);
    bench::check(upserted.has_value(), upserted ? "upsert" : "upsert: " + upserted.error().text());
  }
}

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    print_paired("meetings by account (1,000) / bare query + write", "BM_MeetingsByAccount", "BM_BareQueryAndWrite",
                 1.5);
    print_paired("enqueue meeting (500 attendees) / bare cleaning + statements", "BM_EnqueueMeeting",
                 "BM_BareCleaningAndStatements", 2.0);
  }
};

}  // namespace

// Each row runs several repetitions, interleaved with its floor's, and the
// ratio is taken pair by pair, so a burst of load weighs on both sides.
constexpr int kRepetitions = 5;
BENCHMARK(BM_MeetingsByAccount)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BareQueryAndWrite)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_EnqueueMeeting)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BareCleaningAndStatements)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

int main(int argc, char** argv) {
  // The allocator as the program sets it at start-up: with glibc's moving
  // threshold instead, a repetition of the listing now and then gave its heap
  // back at every call and took twice as long in page faults.
  platform::fix_allocator_mmap_threshold();
  bench::initialize_interleaved(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
