/*
 * Checks how the model manager chooses its folder, judges model files by size and keeps its status
 * table right while downloads and scans overlap. A scan rebuilds the table from the disk, whereas
 * a download reports its own state: it registers, sets its progress and finishes with a final
 * state. The tests drive both sides directly, without any network, and compare states in their
 * serialized form. The table is empty until the first scan, so tests that read it initialise or
 * scan first. Log lines are checked as well, through a capture.
 */
#include "summary_engine/model_manager.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "summary_engine/model_files.h"
#include "support/log_expect.h"
#include "support/regex.h"
#include "support/temp_dir.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using summary_engine::ModelInfo;
using summary_engine::ModelStatus;
using quorvel::testing::kMB;
using quorvel::testing::sparse_file;

std::string status_text(const ModelStatus& status) {
  std::string out;
  summary_engine::serialize_model_status(status, out);
  return out;
}

// Gives "absent" for a name the table does not hold, so a missing entry shows up as a failed
// comparison and not as a bad dereference.
std::string status_of(const ModelManager& manager, const std::string& name) {
  auto info = manager.get_builtin_model_info(name);
  return info ? status_text(info->status) : "absent";
}

ModelStatus status(ModelStatus::State state) { return ModelStatus{std::move(state)}; }

class ModelManagerTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir;
  // Its folder lies inside dir, which therefore has to be declared first. value() throws if no
  // manager could be made, which fails the test at once.
  ModelManager manager = new_model_manager(dir.path() / "models" / "summary").value();
  fs::path folder() const { return manager.models_dir(); }
  // Declared after the manager, so the lines logged while the manager is created are not in the
  // capture.
  log::ScopedCapture capture;
};

TEST(ModelManagerParts, DurationDebugText) {
  using std::chrono::nanoseconds;
  // The largest unit that gives at least 1 is used, and zeros at the end of the fraction are
  // dropped: 1500 ns is 1.5µs. Seconds are the largest unit, so 61 s is not split into minutes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},           {999, "999ns"},          {1'000, "1µs"},           {1'500, "1.5µs"},
      {12'000, "12µs"},     {1'000'000, "1ms"},      {1'234'000, "1.234ms"},   {1'000'001, "1.000001ms"},
      {2'500'000'000, "2.5s"}, {61'000'000'000, "61s"}, {1'000'000'007, "1.000000007s"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(duration_debug_text(nanoseconds(nanos)), text) << nanos;
}

TEST(ModelManagerParts, SizeBoundsOfTheCatalogue) {
  // The bounds are 90% and 110%, cut to whole MB: 1221 gives 1098.9 and 1343.1, so 1098 and 1343.
  // For the largest value the upper bound stops at UINT64_MAX instead of wrapping round, and the
  // lower one is rounded as floating point does.
  const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {
      {1221, 1098, 1343}, {2614, 2352, 2875}, {2374, 2136, 2611}, {1019, 917, 1120}, {0, 0, 0},
      {UINT64_MAX, 16602069666338596864ull, UINT64_MAX},
  };
  for (const auto& [size, lower, upper] : cases) {
    EXPECT_EQ(expected_size_bounds(size).lower, lower) << size;
    EXPECT_EQ(expected_size_bounds(size).upper, upper) << size;
  }
}

TEST(ModelManagerParts, NewManagerFindsItsFolder) {
  quorvel::testing::TempDir dir;
  // Replacements for the two folder lookups, one that finds a path and one that fails. The path is
  // captured by value because the returned function outlives the parameter.
  auto ok = [](fs::path p) { return [p]() -> Result<fs::path> { return p; }; };
  auto fails = []() -> Result<fs::path> { return Err("unknown"); };
  struct Case {
    const char* label;
    std::optional<fs::path> given;
    ModelFolderFallback fallback;
    std::optional<fs::path> expected;  // none: fails
  };
  // The first lookup is the configuration folder and already ends in the application's own folder,
  // so only models/summary is added. The home folder gets "Brannoc" as well. In the first case
  // both lookups fail, which shows that a given folder does not depend on them.
  const Case cases[] = {
      {"given", dir.path() / "m", {fails, fails}, dir.path() / "m"},
      {"configuration folder", std::nullopt, {ok("/cfg/brannoc"), ok("/home/u")}, "/cfg/brannoc/models/summary"},
      {"home folder", std::nullopt, {fails, ok("/home/u")}, "/home/u/Brannoc/models/summary"},
      {"neither", std::nullopt, {fails, fails}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log::ScopedCapture capture;
    auto made = new_model_manager(c.given, c.fallback);
    // The fallback line must appear exactly when no folder was given, even if the lookups then
    // fail.
    EXPECT_EQ(capture->contains("ModelManager: No models directory provided, using fallback path"), !c.given);
    if (!c.expected) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), "Could not find system data directory");
      continue;
    }
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->models_dir(), *c.expected);
    EXPECT_TRUE(logged(capture, "Built-in AI ModelManager using directory: " + c.expected->string()));
    // Nothing on the disk, and nothing known before the first scan.
    EXPECT_FALSE(fs::exists(*c.expected));
    EXPECT_TRUE(made->list_builtin_models().empty());
  }
}

TEST_F(ModelManagerTest, InitCreatesTheFolderAndScansIt) {
  ASSERT_TRUE(manager.init_model_manager().has_value());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(logged(capture, "Created models directory: " + folder().string()));
  const auto models = manager.list_builtin_models();
  // One entry for each model in the catalogue, whether or not its file exists.
  ASSERT_EQ(models.size(), 4u);
  for (const ModelInfo& m : models) {
    EXPECT_EQ(status_text(m.status), R"({"type":"not_downloaded"})") << m.name;
    EXPECT_EQ(m.path, folder() / m.gguf_file);
  }
  EXPECT_FALSE(manager.get_builtin_model_info("llama:7b").has_value());
  // The time taken varies from run to run, so the pattern accepts any number and unit that
  // duration_debug_text() can write.
  std::regex complete(R"(Model scan complete: 4 models checked in \d+(\.\d+)?(ns|µs|ms|s))");
  EXPECT_TRUE(std::regex_search(capture->text(), complete)) << capture->text();
  for (const auto& r : capture->records()) EXPECT_EQ(r.target, "app_lib::summary::summary_engine::model_manager");

  // Emptied so that the check below sees only the second call, which finds the folder already
  // there and must not claim to have created it.
  capture->clear();
  ASSERT_TRUE(manager.init_model_manager().has_value());
  EXPECT_FALSE(logged(capture, "Created models directory"));
}

TEST_F(ModelManagerTest, AFolderThatCannotBeCreatedFailsWithTheSystemsText) {
  // A plain file takes the place of the parent folder, so the system refuses to create "summary"
  // below it. The temporary stream closes at the end of the statement, so the file is on the disk
  // before the manager starts.
  std::ofstream(dir.path() / "models") << "in the way";
  auto started = manager.init_model_manager();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(logged(capture, "Starting model scan"));
}

TEST_F(ModelManagerTest, ScanJudgesFilesBySize) {
  fs::create_directories(folder());
  // This must be the file name the catalogue gives for qwen3.5:2b, as the scan looks for that
  // exact name.
  const fs::path file = folder() / "Qwen3.5-2B-Q4_K_M.gguf";
  struct Case {
    std::optional<uint64_t> bytes;  // none: no file
    const char* status;
    const char* found_log;  // "" when the file is not there
  };
  // Both bounds, 1098 and 1343 MB, are still accepted. Sizes are cut to whole MB before the
  // comparison: 1098 MB plus 1048575 bytes counts as 1098 and passes, while one byte less than
  // 1098 MB counts as 1097 and fails. A file that is too large also reports the lower bound as
  // expected_min_size.
  const Case cases[] = {
      {1097 * kMB, R"({"type":"corrupted","file_size":1097,"expected_min_size":1098})",
       "Model 'qwen3.5:2b': CORRUPTED (size mismatch: 1097 MB, expected 1221 MB)"},
      {1098 * kMB, R"({"type":"available"})", "Model 'qwen3.5:2b': AVAILABLE"},
      {1343 * kMB, R"({"type":"available"})", "Model 'qwen3.5:2b': AVAILABLE"},
      {1344 * kMB, R"({"type":"corrupted","file_size":1344,"expected_min_size":1098})",
       "Model 'qwen3.5:2b': CORRUPTED (size mismatch: 1344 MB, expected 1221 MB)"},
      {1098 * kMB + 1048575, R"({"type":"available"})", "Model 'qwen3.5:2b': found 1098 MB (expected 1098-1343 MB)"},
      {1097 * kMB + 1048575, R"({"type":"corrupted","file_size":1097,"expected_min_size":1098})",
       "Model 'qwen3.5:2b': found 1097 MB (expected 1098-1343 MB)"},
      {std::nullopt, R"({"type":"not_downloaded"})", "Model 'qwen3.5:2b': NOT FOUND"},
  };
  // A file the catalogue does not name is ignored.
  sparse_file(folder() / "other-model.gguf", 1221 * kMB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes ? std::to_string(*c.bytes) : "missing");
    fs::remove(file);
    if (c.bytes) sparse_file(file, *c.bytes);
    // Without this a line logged by an earlier case could satisfy the checks below.
    capture->clear();
    manager.scan_builtin_models();
    EXPECT_EQ(status_of(manager, "qwen3.5:2b"), c.status);
    EXPECT_TRUE(logged(capture, c.found_log));
    EXPECT_TRUE(logged(capture, "Checking model 'qwen3.5:2b' at path: " + file.string()));
    EXPECT_EQ(manager.list_builtin_models().size(), 4u);
    EXPECT_EQ(status_of(manager, "qwen3.5:4b"), R"({"type":"not_downloaded"})");
  }
}

TEST_F(ModelManagerTest, ARunningDownloadKeepsItsEntryThroughAScan) {
  ASSERT_TRUE(manager.init_model_manager().has_value());
  sparse_file(folder() / "Qwen3.5-2B-Q4_K_M.gguf", 10 * kMB);  // the partial file
  // Registering is what marks the download as running. A second attempt returns false, which is
  // how two downloads of one model are kept apart.
  ASSERT_TRUE(manager.register_download("qwen3.5:2b"));
  EXPECT_FALSE(manager.register_download("qwen3.5:2b"));
  manager.set_model_status("qwen3.5:2b", status(ModelStatus::Downloading{42}));
  capture->clear();
  manager.scan_builtin_models();
  EXPECT_EQ(status_of(manager, "qwen3.5:2b"), R"({"type":"downloading","progress":42})");
  EXPECT_TRUE(logged(capture, "Model 'qwen3.5:2b': Preserving Downloading status during scan"));
  // At 10 MB the file would be judged corrupted, so this shows that the scan leaves a registered
  // model's file unjudged.
  EXPECT_FALSE(logged(capture, "Model 'qwen3.5:2b': CORRUPTED"));

  // Once it has ended, the next scan judges the file on disk afresh.
  manager.finish_download("qwen3.5:2b", status(ModelStatus::Error{"Download error"}));
  EXPECT_FALSE(manager.is_downloading("qwen3.5:2b"));
  EXPECT_EQ(status_of(manager, "qwen3.5:2b"), R"({"type":"error","Error":"Download error"})");
  manager.scan_builtin_models();
  EXPECT_EQ(status_of(manager, "qwen3.5:2b"), R"({"type":"corrupted","file_size":10,"expected_min_size":1098})");
}

// A download's updates that land while a scan runs (between what the scan
// saw of the file and its swap) are what the table keeps.
TEST_F(ModelManagerTest, ADownloadsFinalStateIsNeverLostToAScan) {
  const fs::path file = folder() / "Qwen3.5-2B-Q4_K_M.gguf";
  struct Case {
    const char* label;
    bool running_before_scan;
    std::function<void(ModelManager&)> during_scan;
    const char* expected;
  };
  // Writes the file first and announces it afterwards, the order in which a real download
  // finishes.
  auto complete = [&](ModelManager& m) {
    sparse_file(file, 1221 * kMB);
    m.finish_download("qwen3.5:2b", status(ModelStatus::Available{}));
  };
  const Case cases[] = {
      {"running at the copy, done before the swap", true, complete, R"({"type":"available"})"},
      {"started and done within the scan", false,
       [&](ModelManager& m) {
         ASSERT_TRUE(m.register_download("qwen3.5:2b"));
         m.set_model_status("qwen3.5:2b", status(ModelStatus::Downloading{0}));
         complete(m);
       },
       R"({"type":"available"})"},
      {"started within the scan, still running", false,
       [&](ModelManager& m) {
         ASSERT_TRUE(m.register_download("qwen3.5:2b"));
         m.set_model_status("qwen3.5:2b", status(ModelStatus::Downloading{7}));
       },
       R"({"type":"downloading","progress":7})"},
      {"failed before the swap", true,
       [&](ModelManager& m) { m.finish_download("qwen3.5:2b", status(ModelStatus::Error{"Download error"})); },
       R"({"type":"error","Error":"Download error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has a manager with an empty folder of its own, named after the label. A scan alone
    // would therefore give not_downloaded, and any other state has to come from the download's
    // updates.
    ModelManager m = new_model_manager(dir.path() / c.label).value();
    ASSERT_TRUE(m.init_model_manager().has_value());
    fs::remove(file);
    if (c.running_before_scan) {
      ASSERT_TRUE(m.register_download("qwen3.5:2b"));
      m.set_model_status("qwen3.5:2b", status(ModelStatus::Downloading{99}));
    }
    // The hook updates the same manager while its scan is under way, so the scan must leave the
    // table open to changes at that point.
    m.set_scan_hook([&] { c.during_scan(m); });
    m.scan_builtin_models();
    // The hook refers to this round's locals, so it is taken out before they go.
    m.set_scan_hook({});
    EXPECT_EQ(status_of(m, "qwen3.5:2b"), c.expected);
    // The other models are judged from the disk as usual.
    EXPECT_EQ(status_of(m, "gemma3:1b"), R"({"type":"not_downloaded"})");
  }
}

TEST_F(ModelManagerTest, ConcurrentScansNeverLoseACompletedDownload) {
  ASSERT_TRUE(manager.init_model_manager().has_value());
  const fs::path file = folder() / "gemma-3-1b-it-Q8_0.gguf";
  // The outcome depends on how the two threads interleave, so the race is run many times over.
  for (int round = 0; round < 50; ++round) {
    fs::remove(file);
    // Resets the entry to not_downloaded before the threads start, so an "available" at the end
    // cannot be left over from the previous round.
    manager.scan_builtin_models();
    std::thread scanner([&] {
      for (int i = 0; i < 5; ++i) manager.scan_builtin_models();
    });
    std::thread download([&] {
      // A failed ASSERT leaves only this lambda. The state check after the joins would then fail
      // the round.
      ASSERT_TRUE(manager.register_download("gemma3:1b"));
      // Progress runs 0, 20 and so on up to 100. The step to 120 ends the loop and still fits in a
      // uint8_t.
      for (uint8_t p = 0; p <= 100; p += 20) manager.set_model_status("gemma3:1b", status(ModelStatus::Downloading{p}));
      // The file is complete before the download is finished. A scan that starts after
      // finish_download() judges 1019 MB to be available, and an earlier one finds the model
      // registered and keeps its entry.
      sparse_file(file, 1019 * kMB);
      manager.finish_download("gemma3:1b", status(ModelStatus::Available{}));
    });
    // Both threads are joined before the ASSERT, because leaving the scope with a joinable thread
    // would end the whole program.
    scanner.join();
    download.join();
    ASSERT_EQ(status_of(manager, "gemma3:1b"), R"({"type":"available"})") << "round " << round;
  }
}

TEST_F(ModelManagerTest, OneCancelRequestForAllDownloads) {
  EXPECT_EQ(manager.cancel_request(), std::nullopt);
  // There is one slot and no queue: the second name replaces the first, and std::nullopt empties
  // the slot.
  manager.set_cancel_request("gemma3:4b");
  manager.set_cancel_request("qwen3.5:2b");
  EXPECT_EQ(manager.cancel_request(), "qwen3.5:2b");
  // Copies of a manager share its tables.
  ModelManager copy = manager;
  copy.set_cancel_request(std::nullopt);
  EXPECT_EQ(manager.cancel_request(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::summary_engine
