// The upload of a meeting artifact beside its floors: build_upload_args for a
// 3-hour meeting of 10,000 segments against the bare row read, Base64 and
// compact write, and against the same done with sqlite3, libsodium and
// nlohmann::json alone; one drain pass with 10,000 due rows against one with
// 10, on an instant loopback fake, and against the same pass (its statements,
// requests and replies) done with sqlite3, libcurl and nlohmann::json alone.
// The drain passes take turns repetition by repetition, so each ratio pairs
// runs made under the same load (each pass commits twenty times, and a
// flush's time moves with what else the disk does). Afterwards the peak
// resident growth of one build (against the text's size) and the resident
// growth of draining all 10,000 rows pass after pass.
#include <curl/curl.h>
#include <sodium.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <optional>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/time.h"
#include "../bare_sqlite.h"
#include "../bench_support.h"
#include "database/manager.h"
#include "database/models.h"
#include "framework/app.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "vorlis_sync/drain.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/upload_args.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// At 1.08 seconds from one start to the next, 10,000 segments make 10,800 seconds, which is the
// 3-hour meeting.
constexpr int kSegments = 10'000;
// Also the upper limit for the drain benchmarks' argument: first(n) names the meetings q0 to
// q(n-1), and only this many are created.
constexpr int kQueueRows = 10'000;
constexpr int64_t kBase = 1'767'225'600;  // 2026-01-01T00:00:00Z

// A status line of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  // The colon is part of the match, so a key can't match a longer name. A line "VmRSS:  2048 kB"
  // gives 2048 * 1024 = 2,097,152 bytes; stoll skips the blanks and stops at the unit.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  // Reached when the status file can't be opened or has no such line.
  return 0;
}
// On Linux, writing 5 here sets the peak resident size (VmHWM) back to the current one. Without it
// the peak would still be that of the benchmarks that ran before.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The database, fake server and app shared by the benchmarks and the memory checks. The queue
// table has a mirror in `order`, oldest row first; queue(), the two passes and clear_queue()
// change both together, and the passes rely on the two agreeing.
struct Fixture {
  Fixture() {
    manager.emplace(std::move(database::DatabaseManager::open(folder.path()).value()));
    auto conn = pool().acquire().value();
    // One transaction holds all 30,001 inserts (1 long meeting, 10,000 segments, 10,000 meetings
    // with a segment each), so the set-up pays for one commit instead of one per row.
    bench::check(conn->execute_batch("BEGIN").has_value(), "begin");
    bench::check(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, "
                               "vorlis_event_id, speaker_names) VALUES ('long', 'Offsite', "
                               "'2026-07-05T13:00:00+00:00', 'x', 'pending', 'ev', '{\"1\":\"Ann\"}')")
                     .has_value(),
                 "meeting");
    for (int i = 0; i < kSegments; ++i) {
      // The last segment, number 9,999, starts at 10,798.92 seconds. Each lasts one second, which
      // leaves a gap of 0.08 before the next.
      const double start = i * 1.08;
      bench::check(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                                 "audio_end_time, speaker) VALUES (?, 'long', ?, '00:00', ?, ?, ?)",
                                 quorvel::format("s{}", i),
                                 quorvel::format("Segment {} of the offsite, where the team went through the plan for "
                                                 "the quarter and what each of us takes on next.",
                                                 i),
                                 start, start + 1.0, std::to_string(i % 4))
                       .has_value(),
                   "segment");
    }
    // One meeting with one segment per queue row.
    for (int i = 0; i < kQueueRows; ++i) {
      const std::string id = quorvel::format("q{}", i);
      bench::check(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync) "
                                 "VALUES (?, 'Standup', '2026-07-05T10:00:00+00:00', 'x', 'pending')",
                                 id)
                       .has_value(),
                   "queue meeting");
      // The "t" prefix gives ids such as tq0, apart from the s0 to s9999 of the long meeting in
      // the same table.
      bench::check(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) "
                                 "VALUES (?, ?, 'hello', '00:00', 1.0)",
                                 "t" + id, id)
                       .has_value(),
                   "queue segment");
    }
    // The commit has to come before the read below: that goes through the pool, and another
    // connection would not see uncommitted rows.
    bench::check(conn->execute_batch("COMMIT").has_value(), "commit");
    meeting = vorlis_sync::read_sync_meeting(pool(), "long").value().value();

    // The reply holds the one value bare_pass reads from it, result.meeting.id.
    server.route("POST", "/api/tools/upload_meeting_artifact",
                 testing::Reply::json(200, R"({"result":{"meeting":{"id":"c"}}})"));
    auto built = framework::Builder().build(config());
    bench::check(built.has_value(), "app");
    app.emplace(std::move(*built));
  }
  ~Fixture() {
    // The app goes first, while the database is still open. The remaining members follow in
    // reverse order of declaration, so the folder goes last, after the database has been closed.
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
      // The counter goes up before use and never back, so requeued rows are younger than all
      // before them: ten rows get kBase+1 to kBase+10, and the first one requeued gets kBase+11.
      // The same stamp is the due time, so it must stay in the past for the row to be drained.
      const std::string at = time::format_utc_whole_seconds(kBase + ++queued_);
      // A meeting may be queued again only after its row is gone, since the table allows one row
      // per meeting and kind.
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
    // The drain doesn't report here which rows it took; the loop below takes them from the front
    // of `order` instead. A row the drain had left in place would collide with its own requeuing
    // in queue().
    vorlis_sync::drain_sync_queue(app->handle(), {server.url(), "vdvt_bench"}, pool());
    std::vector<std::string> done;
    // Stops early when fewer rows than a full pass are queued.
    for (int i = 0; i < vorlis_sync::kPushesPerPass && !order.empty(); ++i) {
      done.push_back(order.front());
      order.pop_front();
    }
    return done;
  }
  // The pass with sqlite3, libcurl and nlohmann::json alone: the same due
  // rows, per row the meeting's row and segments, the artifact's lines in
  // Base64 in a request body of the same members, one POST, the reply
  // parsed, the state update and the row's delete, each its own commit as in
  // the pass.
  std::vector<std::string> bare_pass() {
    auto conn = pool().acquire().value();
    sqlite3* db = conn->handle();
    using bench::Bare;
    // The statements are set up anew in each pass, so their cost is part of the timed figure.
    Bare due(db,
             "SELECT id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, created_at FROM "
             "vorlis_sync_queue WHERE next_attempt_at <= ? ORDER BY created_at ASC LIMIT ?");
    Bare meeting(db,
                 "SELECT id, title, created_at, vorlis_sync, vorlis_event_id, vorlis_attendees, vorlis_account_id, "
                 "vorlis_person_id, speaker_names, inferred_context, participant_emails FROM meetings WHERE id = ?");
    // With SELECT * the column numbers used below (2 for the text, 7 for the start) depend on the
    // table's column order; a change to the table can shift them.
    Bare segments(db, "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC");
    // COALESCE matters for a NULL state: NULL != 'opted_out' is NULL in SQL, which would leave the
    // meeting out of the update. As '' it compares as different and the row is updated.
    Bare state(db,
               "UPDATE meetings SET vorlis_sync = ?, vorlis_meeting_id = ? WHERE id = ? AND "
               "COALESCE(vorlis_sync, '') != ?");
    // Matches the payload, attempts and due time as they were read, not the id alone, so a row
    // changed during its upload stays queued.
    Bare remove(db,
                "DELETE FROM vorlis_sync_queue WHERE id = ? AND payload_json = ? AND attempts = ? AND "
                "next_attempt_at = ?");
    struct Row {
      std::string id, meeting_id, kind, payload;
      int64_t attempts;
      std::string next;
    };
    // The due rows are copied out before the first POST, because sqlite3's text pointers last only
    // until the next step, and the loop below deletes from the same table.
    std::vector<Row> rows;
    // Due times are compared as text. That gives time order because the bound here and the queued
    // stamps come from the same fixed-width format.
    due.text(1, time::format_utc_whole_seconds(vorlis_sync::sync_now_unix_seconds()))
        .integer(2, vorlis_sync::kPushesPerPass)
        .each([&](sqlite3_stmt* stmt) {
          rows.push_back({std::string(Bare::column_text(stmt, 0)), std::string(Bare::column_text(stmt, 1)),
                          std::string(Bare::column_text(stmt, 2)), std::string(Bare::column_text(stmt, 3)),
                          sqlite3_column_int64(stmt, 4), std::string(Bare::column_text(stmt, 5))});
        });
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "x-vorlis-key: vdvt_bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Without it, libcurl waits for a "100 Continue" the fake never sends.
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = server.url() + "/api/tools/upload_meeting_artifact";
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic and
    // would not convert it. Returning anything but the size received makes libcurl fail the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // A connection per request, as the program's client makes them: the
    // fake answers a second request on a kept connection only after a wait.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    std::vector<std::string> done;
    for (const Row& row : rows) {
      nlohmann::json args;
      meeting.text(1, row.meeting_id).each([&](sqlite3_stmt* stmt) {
        args["client_meeting_id"] = Bare::column_text(stmt, 0);
        // The meeting's created_at, column 2 of the select, is what goes out as ended_at.
        args["meeting_ref"] = {{"title", Bare::column_text(stmt, 1)}, {"ended_at", Bare::column_text(stmt, 2)}};
      });
      std::string text;
      segments.text(1, row.meeting_id).each([&](sqlite3_stmt* stmt) {
        // Puts line ends between segments only, none after the last.
        if (!text.empty()) text += '\n';
        // The start is cut to whole seconds, and minutes don't roll over into hours: 1.0 gives
        // [00:01] and 3,725.9 gives [62:05].
        const auto start = static_cast<int64_t>(std::floor(sqlite3_column_double(stmt, 7)));
        text += quorvel::format("[{:02}:{:02}] ", start / 60, start % 60);
        text += Bare::column_text(stmt, 2);
      });
      // The length libsodium gives includes a closing NUL. The 13 bytes of "[00:01] hello" need 20
      // characters, so the buffer is 21 long and the pop_back below takes the NUL off again.
      std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        sodium_base64_VARIANT_ORIGINAL);
      b64.pop_back();
      args["content_b64"] = std::move(b64);
      args["kind"] = row.kind;
      args["source"] = "quorvel";
      const std::string body = nlohmann::json{{"args", std::move(args)}}.dump();
      // libcurl keeps this pointer and doesn't copy the body, so `body` has to live until
      // curl_easy_perform returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      // The write callback appends, so the previous row's reply must be emptied out before the
      // next request.
      reply.clear();
      bench::check(curl_easy_perform(curl) == CURLE_OK, "bare POST");
      const nlohmann::json answer = nlohmann::json::parse(reply);
      const std::string cloud_id = answer["result"]["meeting"]["id"];
      state.text(1, "synced").text(2, cloud_id).text(3, row.meeting_id).text(4, "opted_out").rows();
      remove.text(1, row.id).text(2, row.payload).integer(3, row.attempts).text(4, row.next).rows();
      done.push_back(row.meeting_id);
    }
    // The handle refers to the header list for every request, so the list is freed only after the
    // last one.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The rows were read oldest first, the order `order` keeps, so dropping as many from its front
    // removes the same meetings.
    for (std::size_t i = 0; i < done.size(); ++i) order.pop_front();
    return done;
  }
  void clear_queue() {
    auto conn = pool().acquire().value();
    bench::check(conn->execute("DELETE FROM vorlis_sync_queue").has_value(), "clear");
    // queued_ is left as it is, so rows queued after a clear still get fresh, rising stamps.
    order.clear();
  }
  // Names meetings the constructor created, so n must not exceed kQueueRows.
  std::vector<std::string> first(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(quorvel::format("q{}", i));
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

// Built on the first call and shared from then on. The benchmarks call it ahead of their timed
// loops, which keeps the 30,001 inserts out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildUploadArgs(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // f.meeting was read once in the constructor, so the timed part starts from a meeting already
    // in memory.
    auto args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}");
    benchmark::DoNotOptimize(json::to_text(args.value().value()));
  }
}

void BM_BareRowsBase64AndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const json::Value args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}").value().value();
  // Decoding the finished artifact recovers the exact text that build_upload_args encoded, so the
  // floor encodes the same bytes. Putting that text together from the rows is not timed here.
  const std::string text = base64::decode_strict(args.find("content_b64")->as_string()).value();
  for (auto _ : state) {
    auto conn = f.pool().acquire().value();
    benchmark::DoNotOptimize(conn->query_all<database::TranscriptRow>(
        "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC", "long"));
    benchmark::DoNotOptimize(base64::encode(text));
    benchmark::DoNotOptimize(json::to_text(args));
  }
}

// The same rows read with sqlite3 alone, the same text in Base64 by
// libsodium, the same arguments written by nlohmann::json.
void BM_WorldRowsBase64AndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const json::Value args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}").value().value();
  const std::string text = base64::decode_strict(args.find("content_b64")->as_string()).value();
  // Parsed from the text our own writer made, so both libraries write the same members and values.
  const nlohmann::json world = nlohmann::json::parse(json::to_text(args));
  auto conn = f.pool().acquire().value();
  bench::Bare rows(conn->handle(), "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC");
  // Bound once for all iterations: sqlite3 keeps bindings when a statement is reset and run again.
  rows.text(1, "long");
  // Allocated once and overwritten in each iteration, so the encoding is timed without an
  // allocation.
  std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  for (auto _ : state) {
    // Checks that the whole meeting was read, so a short read can't pass for a fast one.
    bench::check(rows.rows() == kSegments, "rows");
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    benchmark::DoNotOptimize(b64);
    benchmark::DoNotOptimize(world.dump());
  }
}

// Passes over the first `rows` queued meetings, the rows each pass took
// queued again behind the others, untimed.
template <class Pass>
void drain_passes(benchmark::State& state, int rows, Pass pass) {
  Fixture& f = fixture();
  // Starts from an empty queue whatever ran before, so its depth is exactly `rows`.
  f.clear_queue();
  f.queue(f.first(rows));
  for (auto _ : state) {
    auto done = pass(f);
    state.PauseTiming();
    // Brings the queue back to full depth before the next pass. With 10 rows a pass empties it and
    // all ten return; with 10,000 the other 9,990 stay and the ten line up behind them.
    f.queue(done);
    state.ResumeTiming();
  }
  f.clear_queue();
}

void BM_DrainPass(benchmark::State& state) {
  drain_passes(state, static_cast<int>(state.range(0)), [](Fixture& f) { return f.pass(); });
}
void BM_BareDrainPass(benchmark::State& state) {
  drain_passes(state, static_cast<int>(state.range(0)), [](Fixture& f) { return f.bare_pass(); });
}

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    print_ratio("build_upload_args / bare row read + Base64 + write", "BM_BuildUploadArgs",
                "BM_BareRowsBase64AndWrite", 2.0, "BM_WorldRowsBase64AndWrite", "sqlite3, libsodium, nlohmann::json");
    // The number after the slash is the benchmark's Arg, so these names have to change along with
    // the registrations below.
    print_paired("drain pass with 10,000 due rows / with 10", "BM_DrainPass/10000", "BM_DrainPass/10", 1.5,
                 "BM_BareDrainPass/10000", "sqlite3, libcurl, nlohmann::json with 10,000");
  }
};

void memory_checks() {
  Fixture& f = fixture();
  // This first build stays alive during the measurement and is already counted in `before`, so
  // only the second build shows up as growth.
  const auto args = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}").value().value();
  // Base64 holds 3 bytes in 4 characters: 1,000,000 characters stand for 750,000 bytes of text,
  // less up to two for padding.
  const double text_size = static_cast<double>(args.find("content_b64")->as_string().size()) * 3 / 4;
  // Has to come before the resident size is read, so that peak and starting point refer to the
  // same level.
  reset_peak();
  const int64_t before = status_bytes("VmRSS");
  {
    auto again = vorlis_sync::build_upload_args(f.pool(), f.meeting, "transcript", "{}");
    benchmark::DoNotOptimize(again);
  }
  // The build's memory may be freed by now; VmHWM still holds the highest point reached while it
  // ran.
  const double growth = static_cast<double>(status_bytes("VmHWM") - before);
  quorvel::print("{:<66} {:6.3f}  (target at most 4.00) {}  [text {:.2f} MB]\n",
                 "peak resident growth of one build / text size", growth / text_size,
                 growth / text_size <= 4.0 ? "met" : "MISSED", text_size / 1e6);

  f.clear_queue();
  f.queue(f.first(kQueueRows));
  const int64_t rss_before = status_bytes("VmRSS");
  int passes = 0;
  // Each pass takes at least one id off `order`, so the loop ends. At ten rows a pass, 10,000 rows
  // take 1,000 passes.
  while (!f.order.empty()) {
    f.pass();
    ++passes;
  }
  // The difference is signed: memory handed back to the system gives a negative growth, which
  // counts as met.
  const double mb = static_cast<double>(status_bytes("VmRSS") - rss_before) / 1e6;
  quorvel::print("{:<66} {:6.2f}  (target under 20 MB) {}  [{} passes]\n", "resident growth draining 10,000 rows, MB",
                 mb, mb < 20 ? "met" : "MISSED", passes);
}

}  // namespace

// Shared by both drain benchmarks, so that each repetition of one has a partner in the other.
constexpr int kRepetitions = 5;
BENCHMARK(BM_BuildUploadArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRowsBase64AndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorldRowsBase64AndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainPass)->Arg(10)->Arg(10'000)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDrainPass)->Arg(10'000)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Stands in for benchmark::Initialize here, since the drain benchmarks must take turns
  // repetition by repetition for the paired ratio.
  bench::initialize_interleaved(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after the benchmarks, so draining the whole queue and resetting the peak don't disturb
  // their timings.
  memory_checks();
  benchmark::Shutdown();
  return 0;
}
