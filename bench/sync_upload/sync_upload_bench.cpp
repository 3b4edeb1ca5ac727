// The upload of a meeting artifact beside its floors: build_upload_args for a
// 3-hour meeting of 10,000 segments against the bare row read, Base64 and
// compact write; one drain pass with 10,000 due rows against one with 10,
// on an instant loopback fake. Afterwards the peak resident growth of one
// build (against the text's size) and the resident growth of draining all
// 10,000 rows pass after pass.
#include <deque>
#include <fstream>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/time.h"
#include "../bench_support.h"
#include "database/manager.h"
#include "database/models.h"
#include "framework/app.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "vorlis_sync/drain.h"
#include "vorlis_sync/upload_args.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kSegments = 10'000;
constexpr int kQueueRows = 10'000;
constexpr int64_t kBase = 1'767'225'600;  // 2026-01-01T00:00:00Z

// A status line of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  Fixture() {
    manager.emplace(std::move(database::DatabaseManager::open(folder.path()).value()));
    auto conn = pool().acquire().value();
    bench::check(conn->execute_batch("BEGIN").has_value(), "begin");
    bench::check(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, "
                               "vorlis_event_id, speaker_names) VALUES ('long', 'Offsite', "
                               "'2026-07-05T13:00:00+00:00', 'x', 'pending', 'ev', '{\"1\":\"Ann\"}')")
                     .has_value(),
                 "meeting");
    for (int i = 0; i < kSegments; ++i) {
      const double start = i * 1.08;
      bench::check(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                                 "audio_end_time, speaker) VALUES (?, 'long', ?, '00:00', ?, ?, ?)",
                                 fmt::format("s{}", i),
                                 fmt::format("Segment {} of the offsite, where the team went through the plan for "
                                             "the quarter and what each of us takes on next.",
                                             i),
                                 start, start + 1.0, std::to_string(i % 4))
                       .has_value(),
                   "segment");
    }
    // One meeting with one segment per queue row.
    for (int i = 0; i < kQueueRows; ++i) {
      const std::string id = fmt::format("q{}", i);
      bench::check(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync) "
                                 "VALUES (?, 'Standup', '2026-07-05T10:00:00+00:00', 'x', 'pending')",
                                 id)
                       .has_value(),
                   "queue meeting");
      bench::check(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) "
                                 "VALUES (?, ?, 'hello', '00:00', 1.0)",
                                 "t" + id, id)
                       .has_value(),
                   "queue segment");
    }
    bench::check(conn->execute_batch("COMMIT").has_value(), "commit");
    meeting = vorlis_sync::read_sync_meeting(pool(), "long").value().value();

    server.route("POST", "/api/tools/upload_meeting_artifact",
                 testing::Reply::json(200, R"({"result":{"meeting":{"id":"c"}}})"));
    auto built = framework::Builder().build(config());
    bench::check(built.has_value(), "app");
    app.emplace(std::move(*built));
  }
  ~Fixture() {
    app.reset();
    manager->checkpoint_and_close();
  }
  framework::AppConfig config() const {
    framework::AppConfig c;
    c.identifier = "ai.vindrel.quorvel.bench";
    c.product_name = "Quorvel";
    c.app_data_dir = folder.path();
    c.ipc_port = 0;
    return c;
  }
  const database::Pool& pool() { return manager->pool(); }

  // Queues the given meetings behind every row queued so far.
  void queue(const std::vector<std::string>& ids) {
    auto conn = pool().acquire().value();
    bench::check(conn->execute_batch("BEGIN").has_value(), "begin");
    for (const std::string& id : ids) {
      const std::string at = time::format_utc_whole_seconds(kBase + ++queued_);
      bench::check(conn->execute("INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, "
                                 "attempts, next_attempt_at, created_at) VALUES (?, ?, 'transcript', '{}', 0, ?, ?)",
                                 "wsq-" + id, id, at, at)
                       .has_value(),
                   "queue row");
      order.push_back(id);
    }
    bench::check(conn->execute_batch("COMMIT").has_value(), "commit");
  }
  // One pass; the rows it took (the ten oldest) are handed back for requeuing.
  std::vector<std::string> pass() {
    vorlis_sync::drain_sync_queue(app->handle(), {server.url(), "vdvt_bench"}, pool());
    std::vector<std::string> done;
    for (int i = 0; i < vorlis_sync::kPushesPerPass && !order.empty(); ++i) {
      done.push_back(order.front());
      order.pop_front();
    }
    return done;
  }
  void clear_queue() {
    auto conn = pool().acquire().value();
    bench::check(conn->execute("DELETE FROM vorlis_sync_queue").has_value(), "clear");
    order.clear();
  }
  std::vector<std::string> first(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("q{}", i));
    return ids;
  }

  bench::Folder folder;
  std::optional<database::DatabaseManager> manager;
  vorlis_sync::SyncMeetingRow meeting;
  testing::FakeHttpServer server;
  std::optional<framework::App> app;
  std::deque<std::string> order;
  int64_t queued_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildUploadArgs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}");
    benchmark::DoNotOptimize(json::to_text(args.value().value()));
  }
}

void BM_BareRowsBase64AndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const json::Value args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}").value().value();
  const std::string text = base64::decode_strict(args.find("content_b64")->as_string()).value();
  for (auto _ : state) {
    auto conn = f.pool().acquire().value();
    benchmark::DoNotOptimize(conn->query_all<database::TranscriptRow>(
        "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC", "long"));
    benchmark::DoNotOptimize(base64::encode(text));
    benchmark::DoNotOptimize(json::to_text(args));
  }
}

void BM_DrainPass(benchmark::State& state) {
  Fixture& f = fixture();
  f.clear_queue();
  f.queue(f.first(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto done = f.pass();
    state.PauseTiming();
    f.queue(done);
    state.ResumeTiming();
  }
  f.clear_queue();
}

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    print_ratio("build_upload_args / bare row read + Base64 + write", "BM_BuildUploadArgs",
                "BM_BareRowsBase64AndWrite", 2.0);
    print_ratio("drain pass with 10,000 due rows / with 10", "BM_DrainPass/10000", "BM_DrainPass/10", 1.5);
  }
};

void memory_checks() {
  Fixture& f = fixture();
  const auto args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}").value().value();
  const double text_size = static_cast<double>(args.find("content_b64")->as_string().size()) * 3 / 4;
  reset_peak();
  const int64_t before = status_bytes("VmRSS");
  {
    auto again = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}");
    benchmark::DoNotOptimize(again);
  }
  const double growth = static_cast<double>(status_bytes("VmHWM") - before);
  fmt::print("{:<66} {:6.3f}  (target at most 4.00) {}  [text {:.2f} MB]\n",
             "peak resident growth of one build / text size", growth / text_size,
             growth / text_size <= 4.0 ? "met" : "MISSED", text_size / 1e6);

  f.clear_queue();
  f.queue(f.first(kQueueRows));
  const int64_t rss_before = status_bytes("VmRSS");
  int passes = 0;
  while (!f.order.empty()) {
    f.pass();
    ++passes;
  }
  const double mb = static_cast<double>(status_bytes("VmRSS") - rss_before) / 1e6;
  fmt::print("{:<66} {:6.2f}  (target under 20 MB) {}  [{} passes]\n", "resident growth draining 10,000 rows, MB",
             mb, mb < 20 ? "met" : "MISSED", passes);
}

}  // namespace

BENCHMARK(BM_BuildUploadArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRowsBase64AndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainPass)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  memory_checks();
  benchmark::Shutdown();
  return 0;
}
