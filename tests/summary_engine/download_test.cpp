/*
 * Runs built-in model downloads against a fake HTTP server on loopback and checks what reaches the
 * disk, the status table, the progress callback and, for the commands, the emitted events. A
 * typical test routes a scripted reply under the path taken from the catalogue's URL, downloads
 * through the fixture, then compares the result with the server's recorded requests. The hub
 * address, time limits and catalogue are shared by the whole process, so the fixture swaps them in
 * before a test and puts them back after it. The later fixture adds a dispatcher on top, whose
 * commands work in a folder of their own.
 */
#include "summary_engine/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "shell/dispatch_harness.h"
#include "shell/lib.h"
#include "summary_engine/client.h"
#include "summary_engine/commands.h"
#include "summary_engine/model_files.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/temp_dir.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Chunk;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::kMB;
using quorvel::testing::read_bytes;
using quorvel::testing::Reply;
using summary_engine::ModelStatus;

// A hub on loopback, a manager over a temporary folder, limits in ms.
class DownloadTest : public ::testing::Test {
 protected:
  // The old settings are saved before anything is replaced. The hub address must be in place
  // before a model's URL is read, because path_of() expects that URL to begin with the fake
  // server's base.
  DownloadTest() {
    saved_hub_ = model_hub_settings();
    saved_ = builtin_download_settings();
    ModelHubSettings hub = saved_hub_;
    hub.base_url = server.url("");
    set_model_hub_settings(hub);
    BuiltinDownloadSettings s;
    // A stalled reply ends after 200 ms here. The message expected for it further down still says
    // 30 seconds, so that text does not follow this setting.
    s.stall = 200ms;
    s.report_interval = 100ms;
    s.settle = 1ms;
    s.cancel_wait = 1ms;
    set_builtin_download_settings(s);
    // The small files served here are whole models of the test's catalogue.
    expect_size("gemma3:1b", 1);
    expect_size("qwen3.5:2b", 1);
    // Creating the manager only settles its folder. init_model_manager() makes the folder and runs
    // the first scan, and until then the table is empty and state() would have no entry to
    // dereference.
    manager = std::make_shared<ModelManager>(*new_model_manager(dir.path() / "models"));
    const Status initialised = manager->init_model_manager();
    EXPECT_TRUE(initialised) << initialised.error();
  }
  // The fixture is destroyed after a failed ASSERT too, so the shared settings do not leak into
  // the next test.
  ~DownloadTest() override {
    set_builtin_model_catalog(std::nullopt);
    set_model_hub_settings(saved_hub_);
    set_builtin_download_settings(saved_);
  }

  // The model's expected size (MB) in the test's catalogue; 1 takes files
  // under 2 MB.
  static void expect_size(const std::string& model, uint64_t mb) {
    // Edits a copy of the current catalogue and installs it whole, so successive calls add up and
    // the constructor's two sizes both hold. The bounds are 90% and 110% of the size cut to whole
    // MB, which for 1 gives 0 to 1. File sizes are cut the same way, so 2 MB less one byte still
    // counts as 1.
    std::vector<ModelDef> catalog = builtin_model_catalog();
    for (ModelDef& d : catalog)
      if (d.name == model) d.size_mb = mb;
    set_builtin_model_catalog(std::move(catalog));
  }

  // What remains of the download URL once the server's base is cut off, which is the form route()
  // takes. The model must be in the catalogue, since the lookup is dereferenced unchecked.
  std::string path_of(const std::string& model) const {
    return find_builtin_model(model)->download_url.substr(server.url("").size());
  }
  fs::path file_of(const std::string& model) const { return manager->models_dir() / find_builtin_model(model)->gguf_file; }
  // Reads the manager's table, not the disk, so a test sees the state the download or delete
  // itself left behind.
  ModelStatus::State state(const std::string& model) const { return manager->get_builtin_model_info(model)->status.state; }

  struct Run {
    Status result;
    std::vector<DownloadProgress> reports;
  };
  Run download(const std::string& model) {
    Run run;
    // Guards the list should reports arrive on another thread. The callback refers to locals,
    // which is sound because the result is taken from a call that blocks until the download is
    // over.
    std::mutex m;
    run.result = download_builtin_model(*manager, model, [&](const DownloadProgress& p) {
      std::lock_guard lock(m);
      run.reports.push_back(p);
    });
    return run;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the manager before the
  // folder and the server it works with.
  FakeHttpServer server;
  quorvel::testing::TempDir dir;
  std::shared_ptr<ModelManager> manager;
  ModelHubSettings saved_hub_;
  BuiltinDownloadSettings saved_;
};

TEST_F(DownloadTest, ValidFileNeedsNoRequestAndReportsOnce) {
  // The constructor's size of 1 would make the file below oversized. With 1019 the bounds are 917
  // to 1120 MB.
  expect_size("gemma3:1b", 1019);
  // No head is given, so the file begins with zero bytes. A file already under the final name is
  // accepted by its size, without the GGUF magic.
  quorvel::testing::sparse_file(file_of("gemma3:1b"), 1019 * kMB);
  Run run = download("gemma3:1b");
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].progress, 100);
  EXPECT_EQ(run.reports[0].total_bytes, 1019 * kMB);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::holds_alternative<ModelStatus::Available>(state("gemma3:1b")));
}

TEST_F(DownloadTest, FreshDownloadLandsUnderTheFinalNameOnly) {
  const std::string body = "GGUF" + std::string(4000, 'x');
  server.route("GET", path_of("gemma3:1b"), Reply::text(200, body));
  log::ScopedCapture logs;
  Run run = download("gemma3:1b");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(logged(logs, "Download completed for model: gemma3:1b"));
  EXPECT_EQ(read_bytes(file_of("gemma3:1b")), body);
  EXPECT_FALSE(fs::exists(partial_download_path(file_of("gemma3:1b"))));
  // No ".part" existed beforehand, so the request must ask for the whole file.
  EXPECT_FALSE(server.requests().at(0).header("Range"));
  EXPECT_TRUE(std::holds_alternative<ModelStatus::Available>(state("gemma3:1b")));
  EXPECT_FALSE(manager->is_downloading("gemma3:1b"));
  // At least two reports come even from a transfer shorter than the report interval: one before
  // any data and a closing one at 100 percent with the speed set to zero.
  ASSERT_GE(run.reports.size(), 2u);
  EXPECT_EQ(run.reports.front().downloaded_bytes, 0u);
  EXPECT_EQ(run.reports.back().progress, 100);
  EXPECT_EQ(run.reports.back().speed_mbps, 0.0);
}

TEST_F(DownloadTest, PartialFileIsResumedByRangeOrStartedOver) {
  // 1 MB is 1048576 bytes, the number in the Range and Content-Range headers below. Four more
  // bytes make 1048580, still 1 whole MB and so within the bounds.
  const uint64_t offset = kMB;
  const fs::path part = partial_download_path(file_of("gemma3:1b"));
  {
    SCOPED_TRACE("206 appends");
    quorvel::testing::sparse_file(part, offset, "GGUF");
    Reply reply = Reply::text(206, "tail");
    reply.headers = {{"Content-Range", "bytes 1048576-1048579/1048580"}};
    server.route("GET", path_of("gemma3:1b"), reply);
    Run run = download("gemma3:1b");
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1048576-");
    EXPECT_EQ(fs::file_size(file_of("gemma3:1b")), offset + 4);
    // A resumed download counts the bytes already on disk from its first report on, and its total
    // is the whole file, not just the four bytes still to come.
    EXPECT_EQ(run.reports.front().downloaded_bytes, offset);
    EXPECT_EQ(run.reports.front().total_bytes, offset + 4);
  }
  // Otherwise the next download would find a valid model under the final name and send no request.
  fs::remove(file_of("gemma3:1b"));
  {
    SCOPED_TRACE("200 starts over");
    quorvel::testing::sparse_file(part, offset, "GGUF");
    // The server ignores the Range header and sends everything. Appending this body would leave 1
    // MB plus 9 bytes, so the exact comparison below proves that the old part was dropped.
    server.route("GET", path_of("gemma3:1b"), Reply::text(200, "GGUFwhole"));
    Run run = download("gemma3:1b");
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1048576-");
    EXPECT_EQ(read_bytes(file_of("gemma3:1b")), "GGUFwhole");
  }
  fs::remove(file_of("gemma3:1b"));
  {
    SCOPED_TRACE("an oversized file is deleted and fetched without Range");
    quorvel::testing::sparse_file(file_of("gemma3:1b"), 1200 * kMB);
    // The server keeps the requests of the earlier blocks, so the count taken now is the index of
    // the next one.
    const std::size_t before = server.requests().size();
    server.route("GET", path_of("gemma3:1b"), Reply::text(200, "GGUFnew"));
    Run run = download("gemma3:1b");
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_FALSE(server.requests().at(before).header("Range"));
    EXPECT_EQ(read_bytes(file_of("gemma3:1b")), "GGUFnew");
  }
}

TEST_F(DownloadTest, WithoutLengthReportsAreThrottledAndCarryNoPercent) {
  // No length is set on this reply, so the download cannot know its total.
  Reply reply;
  reply.status = 200;
  reply.chunks.push_back({0ms, "GGUF"});
  for (int i = 0; i < 40; ++i) reply.chunks.push_back({10ms, std::string(1000, 'x')});
  server.route("GET", path_of("gemma3:1b"), reply);
  const auto began = std::chrono::steady_clock::now();
  Run run = download("gemma3:1b");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(run.result) << run.result.error();
  // 40 chunks over at least 400 ms: a report at most every 100 ms, plus first and last.
  EXPECT_GE(run.reports.size(), 2u);
  // Dividing two durations gives a whole number: 430 ms over 100 ms is 4, which allows 6 reports.
  // Measuring the real time keeps the limit valid on a slow machine.
  EXPECT_LE(run.reports.size(), static_cast<std::size_t>(took / 100ms) + 2);
  for (const auto& r : run.reports) {
    // This holds for the closing report as well: with an unknown total even a finished download
    // does not report 100.
    EXPECT_EQ(r.progress, 0);
    EXPECT_EQ(r.total_mb, 0.0);
  }
}

TEST_F(DownloadTest, FailuresGiveTheirMessagesAndStates) {
  struct Case {
    const char* what;
    Reply reply;
    std::string message;  // a prefix
    bool part_kept;
  };
  // Four bytes of a promised 100, after which the reply goes silent. The drop variant sends the
  // same bytes but breaks the connection, so the two differ only in how they end.
  Reply stall;
  stall.chunks = {{0ms, "GGUF"}};
  stall.length = 100;
  stall.end = Reply::End::Stall;
  Reply drop = stall;
  drop.end = Reply::End::Drop;
  Reply redirect = Reply::text(302, "");
  redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  // The numbers in the html case are the bytes of "<!DO", the first four of the body. "GGU" is one
  // byte short of a magic number, so reading it fails before any comparison. A transfer broken off
  // midway keeps its ".part" for a resume, while content that fails the magic check does not.
  const Case cases[] = {
      {"404", Reply::text(404, "nope"), "Download failed with status: 404 Not Found", false},
      {"html", Reply::text(200, "<!DOCTYPE html>"),
       "File validation failed: Invalid model file: magic number [60, 33, 68, 79] doesn't match GGUF/GGML", false},
      {"short", Reply::text(200, "GGU"), "File validation failed: failed to fill whole buffer", false},
      {"stall", stall, "Download timeout - No data received for 30 seconds", true},
      {"drop", drop, "Stream interrupted - Network unstable: ", true},
      {"http redirect", redirect, "Failed to start download: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stall and drop cases leave a ".part" behind, which would turn the next case into a
    // resume.
    fs::remove(partial_download_path(file_of("gemma3:1b")));
    server.route("GET", path_of("gemma3:1b"), c.reply);
    Run run = download("gemma3:1b");
    ASSERT_FALSE(run.result);
    // Only the beginning is compared, because some messages go on with the text of the underlying
    // network error.
    EXPECT_TRUE(run.result.error().starts_with(c.message)) << run.result.error();
    EXPECT_EQ(fs::exists(partial_download_path(file_of("gemma3:1b"))), c.part_kept);
    EXPECT_FALSE(fs::exists(file_of("gemma3:1b")));
    EXPECT_TRUE(std::holds_alternative<ModelStatus::Error>(state("gemma3:1b")));
    // A failed download must give up its registration, or the next case would be refused as
    // already in progress.
    EXPECT_FALSE(manager->is_downloading("gemma3:1b"));
  }
  // A resume after the stall continues the ".part".
  fs::remove(partial_download_path(file_of("gemma3:1b")));
  server.route("GET", path_of("gemma3:1b"), stall);
  ASSERT_FALSE(download("gemma3:1b").result);
  Reply rest = Reply::text(206, "rest");
  // The stalled attempt left the 4 bytes of "GGUF", so the rest is bytes 4 to 7 of 8 and the
  // request must say "bytes=4-".
  rest.headers = {{"Content-Range", "bytes 4-7/8"}};
  server.route("GET", path_of("gemma3:1b"), rest);
  ASSERT_TRUE(download("gemma3:1b").result);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=4-");
  EXPECT_EQ(read_bytes(file_of("gemma3:1b")), "GGUFrest");
}

// Checked against the catalogue's bounds as the scan checks a file: a
// whole reply of the wrong size, or one cut short without a length, stays
// ".part" and fails.
TEST_F(DownloadTest, WrongSizeIsNoModel) {
  // Bounds of 917 to 1120 MB. The 4004 bytes served below count as 0 MB, although their magic
  // number is right.
  expect_size("gemma3:1b", 1019);
  Reply unsized;
  unsized.status = 200;
  unsized.chunks = {{0ms, "GGUF"}, {1ms, std::string(4000, 'x')}};
  const std::pair<const char*, Reply> cases[] = {
      {"whole 4 KB file", Reply::text(200, "GGUF" + std::string(4000, 'x'))},
      {"without a length", unsized},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    // Without this the second case would find the first one's 4004 bytes and ask for a range.
    fs::remove(partial_download_path(file_of("gemma3:1b")));
    server.route("GET", path_of("gemma3:1b"), reply);
    log::ScopedCapture logs;
    Run run = download("gemma3:1b");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "File validation failed: size mismatch: 0 MB, expected 917-1120 MB");
    // The transfer ended, but no model was completed.
    EXPECT_FALSE(logged(logs, "Download completed for model"));
    EXPECT_EQ(fs::file_size(partial_download_path(file_of("gemma3:1b"))), 4004u);
    EXPECT_FALSE(fs::exists(file_of("gemma3:1b")));
    // Kept in a local because get_if returns a pointer into it. The table's message begins with
    // "Validation failed", the returned error with "File validation failed".
    const ModelStatus::State after = state("gemma3:1b");
    const auto* error = std::get_if<ModelStatus::Error>(&after);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Validation failed: size mismatch: 0 MB, expected 917-1120 MB");
  }
}

TEST_F(DownloadTest, CancelStopsOnlyItsOwnDownloadAndKeepsThePart) {
  // Thirty gaps of 20 ms keep each transfer going for at least 600 ms, long enough to cancel one
  // midway, while each gap stays well below the 200 ms stall limit.
  Reply slow;
  slow.chunks.push_back({0ms, "GGUF"});
  for (int i = 0; i < 30; ++i) slow.chunks.push_back({20ms, std::string(100, 'x')});
  slow.length = 4 + 3000;
  server.route("GET", path_of("gemma3:1b"), slow);
  server.route("GET", path_of("qwen3.5:2b"), slow);
  auto a = std::async(std::launch::async, [&] { return download("gemma3:1b"); });
  // Once the server has seen the request the first download is under way, so the later call for
  // the same model is sure to meet it.
  ASSERT_TRUE(server.wait_for_requests(1, 2s));
  auto b = std::async(std::launch::async, [&] { return download("qwen3.5:2b"); });
  ASSERT_TRUE(server.wait_for_requests(2, 2s));
  // A second request for a running model is refused, the first goes on.
  EXPECT_EQ(download("gemma3:1b").result.error(), "Download already in progress");
  // Cancel once bytes have reached the partial file, so there is one to keep.
  for (int i = 0; i < 200 && !fs::exists(partial_download_path(file_of("gemma3:1b"))); ++i) {
    // At most 200 rounds of 10 ms, so a part that never appears delays the test by about 2 seconds
    // and does not hang it.
    std::this_thread::sleep_for(10ms);
  }
  cancel_builtin_download(*manager, "gemma3:1b");
  // Both results are collected before any assertion, so neither download is still changing files
  // or states while they are checked.
  Run ra = a.get();
  Run rb = b.get();
  ASSERT_FALSE(ra.result);
  EXPECT_EQ(ra.result.error(), kDownloadCancelledMessage);
  // Cancelling is not a failure: the table returns to NotDownloaded, not Error, even though the
  // caller receives an error text.
  EXPECT_TRUE(std::holds_alternative<ModelStatus::NotDownloaded>(state("gemma3:1b")));
  EXPECT_TRUE(fs::exists(partial_download_path(file_of("gemma3:1b"))));
  ASSERT_TRUE(rb.result) << rb.result.error();
  EXPECT_TRUE(std::holds_alternative<ModelStatus::Available>(state("qwen3.5:2b")));
  // Deleting the cancelled model frees what its download kept; the other stays.
  ASSERT_TRUE(delete_builtin_model(*manager, "gemma3:1b"));
  EXPECT_FALSE(fs::exists(partial_download_path(file_of("gemma3:1b"))));
  EXPECT_TRUE(fs::exists(file_of("qwen3.5:2b")));
}

TEST_F(DownloadTest, DeleteRemovesTheFileAndRefusesForeignNames) {
  quorvel::testing::sparse_file(file_of("gemma3:1b"), 1019 * kMB);
  // The scan enters the new file in the table. No scan follows the delete, so the state checked
  // afterwards is the one the delete itself has set.
  manager->scan_builtin_models();
  ASSERT_TRUE(delete_builtin_model(*manager, "gemma3:1b"));
  EXPECT_FALSE(fs::exists(file_of("gemma3:1b")));
  EXPECT_TRUE(std::holds_alternative<ModelStatus::NotDownloaded>(state("gemma3:1b")));
  EXPECT_TRUE(delete_builtin_model(*manager, "gemma3:1b"));  // absent: fine
  EXPECT_EQ(delete_builtin_model(*manager, "nope").error(), "Unknown model: nope");
  // A directory in the file's place cannot be removed: the system's text.
  fs::create_directories(file_of("gemma3:1b") / "x");
  // The "x" inside matters: an empty directory could be removed like a file, one with an entry
  // cannot.
  auto refused = delete_builtin_model(*manager, "gemma3:1b");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
}

// The commands, through the dispatcher, with the events they emit.
class DownloadCommandsTest : public DownloadTest {
 protected:
  // Registers an empty manager state, so the commands start without a manager. The base fixture
  // still supplies the server and the catalogue, but its own manager plays no part in the
  // commands.
  DownloadCommandsTest() {
    harness.handle().manage(shell::ModelManagerState{});
    harness.handle().listen("builtin-ai-download-progress", [this](const std::string& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    });
  }
  // Returns a copy made under the lock, so a test can examine the events while the listener may
  // still add more.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::string path(const std::string& model) const {
    return (harness.dir() / "models" / "summary" / find_builtin_model(model)->gguf_file).string();
  }

  shell::testing::DispatchHarness harness;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(DownloadCommandsTest, PayloadsAreExact) {
  using shell::testing::err;
  using shell::testing::ok;
  // No download has run yet, so there is no manager to act on. Both commands report that and emit
  // nothing.
  EXPECT_EQ(harness.call("builtin_ai_cancel_download", R"({"modelName":"gemma3:1b"})"),
            err("Model manager not initialized"));
  EXPECT_EQ(harness.call("builtin_ai_delete_model", R"({"modelName":"gemma3:1b"})"),
            err("Model manager not initialized"));
  EXPECT_TRUE(seen().empty());

  // Bounds of 2 to 3 MB. The body below is 4 bytes of magic plus 3 MB less 4, exactly 3 MB, which
  // makes the sizes in the payloads round.
  expect_size("gemma3:1b", 3);
  server.route("GET", path_of("gemma3:1b"), Reply::text(200, "GGUF" + std::string(3 * kMB - 4, 'x')));
  // The first download sets up the manager, which is why cancel and delete succeed further down.
  EXPECT_EQ(harness.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})"), ok("null"));
  EXPECT_EQ(read_bytes(path("gemma3:1b")).size(), 3 * kMB);
  auto got = seen();
  // The first report, the closing report and the completed event are certain. How many reports
  // fall between them depends on timing, so only the front and the last two are compared.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(),
            R"({"downloaded_mb":0.0,"model":"gemma3:1b","progress":0,"speed_mbps":0.0,"status":"downloading","total_mb":3.0})");
  EXPECT_EQ(got[got.size() - 2],
            R"({"downloaded_mb":3.0,"model":"gemma3:1b","progress":100,"speed_mbps":0.0,"status":"downloading","total_mb":3.0})");
  // The completed event is built apart from the progress reports: its sizes and speed are plain 0,
  // where the reports write 0.0.
  EXPECT_EQ(got.back(),
            R"({"downloaded_mb":0,"model":"gemma3:1b","progress":100,"speed_mbps":0,"status":"completed","total_mb":0})");

  events.clear();
  server.route("GET", path_of("qwen3.5:2b"), Reply::text(404, ""));
  EXPECT_EQ(harness.call("builtin_ai_download_model", R"({"modelName":"qwen3.5:2b"})"),
            err("Download failed with status: 404 Not Found"));
  // The whole list is compared, so a refused request must emit this one event with no
  // "downloading" before it.
  EXPECT_EQ(seen(), std::vector<std::string>{
                        R"({"downloaded_mb":0,"error":"Download failed with status: 404 Not Found","model":"qwen3.5:2b","progress":0,"speed_mbps":0,"status":"error","total_mb":0})"});

  events.clear();
  // Cancel does not check the name against the catalogue: an unknown model still gives success and
  // an event, whereas delete refuses it.
  EXPECT_EQ(harness.call("builtin_ai_cancel_download", R"({"modelName":"other"})"), ok("null"));
  EXPECT_EQ(seen(), std::vector<std::string>{R"({"model":"other","progress":0,"status":"cancelled"})"});
  EXPECT_EQ(harness.call("builtin_ai_delete_model", R"({"modelName":"other"})"), err("Unknown model: other"));
  EXPECT_EQ(harness.call("builtin_ai_delete_model", R"({"modelName":"gemma3:1b"})"), ok("null"));
  EXPECT_FALSE(fs::exists(path("gemma3:1b")));
}

}  // namespace
}  // namespace quorvel::summary_engine
