// The account list of the sync panel over 1,000 meetings against its floor:
// the bare query of the same columns plus the compact write of those rows.
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../bench_support.h"
#include "database/manager.h"
#include "json/json.h"
#include "vorlis_sync/participant_commands.h"

using namespace quorvel;

namespace {

constexpr int kMeetings = 1'000;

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
                                 fmt::format("m{}", i), fmt::format("Weekly review {}", i),
                                 fmt::format("2026-07-{:02}T{:02}:{:02}:00+00:00", 1 + i % 28, i % 24, i % 60),
                                 fmt::format("acc-{}", i % 20), fmt::format("Account {}", i % 20))
                       .has_value(),
                   "meeting");
    }
    bench::check((*conn)->execute_batch("COMMIT").has_value(), "commit");
  }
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

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    print_ratio("meetings by account (1,000) / bare query + write", "BM_MeetingsByAccount", "BM_BareQueryAndWrite",
                1.5);
  }
};

}  // namespace

BENCHMARK(BM_MeetingsByAccount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQueryAndWrite)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
