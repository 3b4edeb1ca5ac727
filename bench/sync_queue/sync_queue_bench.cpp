// The sync queue's costs beside their floors: enqueue_sync_push for 10,000
// meetings against a bare prepared upsert loop, and the purge of 500
// tombstones for absent meetings (one lookup and one queue delete each)
// against the bare statements.
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "database/manager.h"
#include "vorlis_sync/queue.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

struct Db {
  Db() {
    std::random_device rd;
    dir = fs::temp_directory_path() / fmt::format("quorvel-bench-sync-{}-{}", rd(), rd());
    fs::create_directories(dir);
    manager.emplace(std::move(database::DatabaseManager::open(dir).value()));
  }
  ~Db() {
    manager->checkpoint_and_close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const database::Pool& pool() { return manager->pool(); }
  fs::path dir;
  std::optional<database::DatabaseManager> manager;
};

void BM_EnqueueSyncPush(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    for (int i = 0; i < 10'000; ++i)
      benchmark::DoNotOptimize(vorlis_sync::enqueue_sync_push(db.pool(), fmt::format("meeting-{}", i), "transcript", "{}"));
}

void BM_BareUpsert(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    for (int i = 0; i < 10'000; ++i) {
      auto conn = db.pool().acquire().value();
      const std::string now = vorlis_sync::sync_time_now();
      benchmark::DoNotOptimize(conn->execute(
          "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, "
          "created_at) VALUES (?, ?, ?, ?, 0, ?, ?) ON CONFLICT (client_meeting_id, kind) DO UPDATE SET "
          "payload_json = excluded.payload_json, attempts = 0, next_attempt_at = excluded.next_attempt_at",
          fmt::format("wsq-{}", i), fmt::format("meeting-{}", i), "transcript", "{}", now, now));
    }
}

void BM_TombstonesForAbsentMeetings(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    for (int i = 0; i < 500; ++i) {
      const std::string id = fmt::format("gone-{}", i);
      {
        auto conn = db.pool().acquire().value();
        benchmark::DoNotOptimize(
            conn->query_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", id));
      }
      vorlis_sync::clear_sync_pushes_for_meeting(db.pool(), id);
    }
}

void BM_BareLookupsAndDeletes(benchmark::State& state) {
  Db db;
  for (auto _ : state) {
    auto conn = db.pool().acquire().value();
    for (int i = 0; i < 500; ++i) {
      const std::string id = fmt::format("gone-{}", i);
      benchmark::DoNotOptimize(
          conn->query_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", id));
      benchmark::DoNotOptimize(conn->execute("DELETE FROM vorlis_sync_queue WHERE client_meeting_id = ?", id));
    }
  }
}

}  // namespace

BENCHMARK(BM_EnqueueSyncPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUpsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TombstonesForAbsentMeetings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLookupsAndDeletes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
