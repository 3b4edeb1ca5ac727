// The sync queue's costs beside their floors: enqueue_sync_push for 10,000
// meetings against a bare prepared upsert loop, and the purge of 500
// tombstones for absent meetings (one lookup and one queue delete each)
// against the bare statements. The purge runs the forget feed on a listing
// from a loopback fake, so its figure holds the one tool call too.
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/time.h"
#include "database/manager.h"
#include "framework/app.h"
#include "framework/plugins/store.h"
#include "json/json.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/worker.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// One temporary database per benchmark function, so no benchmark meets rows another one left
// behind.
struct Db {
  Db() {
    std::random_device rd;
    // Two random draws go into the folder name, so runs side by side don't open the same database.
    dir = fs::temp_directory_path() / quorvel::format("quorvel-bench-sync-{}-{}", rd(), rd());
    fs::create_directories(dir);
    manager.emplace(std::move(database::DatabaseManager::open(dir).value()));
  }
  ~Db() {
    // The database is closed before its folder is removed; remove_all would otherwise pull the
    // files from under open connections.
    manager->checkpoint_and_close();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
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
      benchmark::DoNotOptimize(vorlis_sync::enqueue_sync_push(db.pool(), quorvel::format("meeting-{}", i), "transcript", "{}"));
}

void BM_BareUpsert(benchmark::State& state) {
  Db db;
  for (auto _ : state)
    for (int i = 0; i < 10'000; ++i) {
      // The connection is taken from the pool once per row, inside the inner loop, so the floor
      // pays for 10,000 acquires per iteration.
      auto conn = db.pool().acquire().value();
      const std::string now = vorlis_sync::sync_time_now();
      // On a (client_meeting_id, kind) conflict the update arm replaces the payload and due time
      // and sets attempts back to 0. It leaves id and created_at alone, so a row keeps its age.
      benchmark::DoNotOptimize(conn->execute(
          "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, "
          "created_at) VALUES (?, ?, ?, ?, 0, ?, ?) ON CONFLICT (client_meeting_id, kind) DO UPDATE SET "
          "payload_json = excluded.payload_json, attempts = 0, next_attempt_at = excluded.next_attempt_at",
          quorvel::format("wsq-{}", i), quorvel::format("meeting-{}", i), "transcript", "{}", now, now));
    }
}

// The forget feed itself: one listing of 500 tombstones from an instant
// loopback fake, then the lookup and queue delete of each absent meeting.
void BM_TombstonesForAbsentMeetings(benchmark::State& state) {
  Db db;
  json::Array list;
  // Ids run from gone-0 to gone-499 with stamps one second apart, so the last tombstone is 8
  // minutes 19 seconds younger than the first.
  for (int i = 0; i < 500; ++i)
    list.emplace_back(json::Object{{"client_meeting_id", quorvel::format("gone-{}", i)},
                                   {"created_at", time::format_utc_whole_seconds(1'767'225'600 + i)}});
  testing::FakeHttpServer cloud;
  // The listing is written to text once here, outside the timed loop, and every request gets that
  // same body.
  cloud.route("POST", "/api/tools/list_meeting_tombstones",
              testing::Reply::json(200, json::to_text(json::Value(json::Object{
                                            {"result", json::Object{{"tombstones", std::move(list)}}}}))));
  // The home folder lies inside the database's temporary folder, so ~Db removes it as well.
  const platform::FixedPaths paths = platform::FixedPaths::under(db.dir / "home");
  framework::AppConfig config;
  config.identifier = "ai.vindrel.quorvel.bench";
  config.product_name = "Quorvel";
  config.app_data_dir = db.dir;
  config.ipc_port = 0;
  // The app is declared after db and cloud and is therefore destroyed before them.
  auto app = framework::Builder().plugin(framework::plugins::store_plugin()).build(config);
  if (!app) {
    state.SkipWithError("app");
    return;
  }
  for (auto _ : state)
    vorlis_sync::run_forget_feed(app->handle(), db.pool(), {cloud.url(), "vdvt_bench"}, paths, {});
  // Counts the requests after the loop: 3 iterations with 2 requests is an error. A feed that gave
  // up before its call would otherwise show up as a very fast one.
  if (static_cast<int64_t>(cloud.requests().size()) < state.iterations()) state.SkipWithError("the feed made no request");
}

void BM_BareLookupsAndDeletes(benchmark::State& state) {
  Db db;
  for (auto _ : state) {
    // One connection serves all 500 pairs of an iteration, unlike the bare upsert loop, which
    // acquires one per row.
    auto conn = db.pool().acquire().value();
    for (int i = 0; i < 500; ++i) {
      const std::string id = quorvel::format("gone-{}", i);
      // The outer optional is empty when the meeting has no row, the inner one when its
      // folder_path is NULL. This database holds no meetings, so the lookup misses and the delete
      // below matches nothing.
      benchmark::DoNotOptimize(
          conn->query_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", id));
      benchmark::DoNotOptimize(conn->execute("DELETE FROM vorlis_sync_queue WHERE client_meeting_id = ?", id));
    }
  }
}

class Reporter : public bench::TimesReporter {
 public:
  // The base class finishes first. The names given to print_ratio are those of the registered
  // functions, so a renamed benchmark has to be renamed here too.
  void Finalize() override {
    bench::TimesReporter::Finalize();
    print_ratio("enqueue_sync_push (10,000 meetings) / bare prepared upsert loop", "BM_EnqueueSyncPush",
                "BM_BareUpsert", 1.5);
    print_ratio("forget feed, 500 absent tombstones / bare lookups + deletes", "BM_TombstonesForAbsentMeetings",
                "BM_BareLookupsAndDeletes", 2.0);
  }
};

}  // namespace

BENCHMARK(BM_EnqueueSyncPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUpsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TombstonesForAbsentMeetings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLookupsAndDeletes)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
