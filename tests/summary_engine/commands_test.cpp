/*
 * Runs the model commands through the dispatcher and checks their exact replies, their log lines
 * and the manager they share. That manager sits in a slot in the application's state, guarded by a
 * mutex. It is created either by the start-up task or by the first command that needs it, and once
 * stored it stays. Replies come from the statuses it holds, so a change on disk shows only after a
 * new scan. The remaining tests cover folders that cannot be made or resolved and several first
 * uses at the same moment.
 */
#include "summary_engine/commands.h"

#include <barrier>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "shell/dispatch_harness.h"
#include "shell/lib.h"
#include "summary_engine/model_files.h"
#include "support/log_expect.h"
#include "support/temp_dir.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using shell::ModelManagerState;
using shell::testing::err;
using shell::testing::ok;
using summary_engine::ModelStatus;
using quorvel::testing::kMB;
using quorvel::testing::sparse_file;

// The object the commands answer for a catalogue model in `folder`.
std::string model_object(const fs::path& folder, const std::string& name, const std::string& status) {
  // The name must be in the catalogue, since the result is used without a check. Replies are
  // compared as text, so the fields below must keep the order of the reply, and the values are
  // pasted in without JSON escaping.
  const ModelDef d = *find_builtin_model(name);
  return R"({"name":")" + d.name + R"(","display_name":")" + d.display_name + R"(","status":)" + status +
         R"(,"path":")" + (folder / d.gguf_file).string() + R"(","size_mb":)" + std::to_string(d.size_mb) +
         R"(,"context_size":32768,"description":")" + d.description + R"(","gguf_file":")" + d.gguf_file + R"("})";
}

// True when `reply` is a JSON array of exactly these objects, in any order.
::testing::AssertionResult is_array_of(const std::string& reply, const std::vector<std::string>& objects) {
  // Two brackets plus one comma fewer than there are objects: four objects give 2 + 3, and none
  // gives 2 for "[]". Once every object has been found, an equal length rules out anything extra.
  std::size_t length = 2 + (objects.empty() ? 0 : objects.size() - 1);
  for (const auto& o : objects) {
    length += o.size();
    if (reply.find(o) == std::string::npos) return ::testing::AssertionFailure() << "missing " << o << " in " << reply;
  }
  if (reply.size() != length || reply.front() != '[' || reply.back() != ']')
    return ::testing::AssertionFailure() << "not exactly those objects: " << reply;
  return ::testing::AssertionSuccess();
}

// The records of the start-up task itself, without the manager's own.
std::vector<std::pair<std::string, std::string>> task_lines(const log::CaptureSink& sink) {
  // Leaving out records by target lets tests compare the remaining lines exactly, however many
  // lines a scan writes.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& r : sink.records())
    if (r.target != "app_lib::summary::summary_engine::model_manager") lines.emplace_back(r.target, r.message);
  return lines;
}
using Lines = std::vector<std::pair<std::string, std::string>>;

// Gives each test an application of its own with an empty slot, so the first command that needs a
// manager has to create one.
class BuiltinAiCommandsTest : public ::testing::Test {
 protected:
  // The state has to be registered before any command runs, because the commands and the helpers
  // below find the slot through it.
  BuiltinAiCommandsTest() { harness.handle().manage(ModelManagerState{}); }

  fs::path folder() const { return harness.dir() / "models" / "summary"; }
  std::shared_ptr<ModelManagerState> state() const { return harness.handle().try_state<ModelManagerState>(); }
  // The slot refers to the mutex and the pointer inside the managed state and copies neither, so
  // writing through it changes what the commands see. The references stay valid after the
  // temporary pointers are gone because the application keeps the state.
  ModelManagerSlot slot() const { return {state()->slot.inner->mutex, state()->slot.inner->value}; }
  std::shared_ptr<ModelManager> stored() const {
    // The pointer is copied under the lock that guards it, so the caller can use the manager after
    // the lock is released.
    std::lock_guard lock(slot().mutex);
    return slot().manager;
  }
  std::string object(const std::string& name, const std::string& status) const {
    return model_object(folder(), name, status);
  }

  // The order matters: the capture starts once the harness is built, so it holds no records from
  // that step, and it is destroyed first.
  shell::testing::DispatchHarness harness;
  log::ScopedCapture capture;
};

TEST_F(BuiltinAiCommandsTest, ListAndInfoAnswerTheExactObjects) {
  sparse_file(folder() / "Qwen3.5-2B-Q4_K_M.gguf", 1221 * kMB);
  sparse_file(folder() / "gemma-3-4b-it-Q4_K_M.gguf", 100 * kMB);
  auto list = harness.call("builtin_ai_list_models");
  ASSERT_TRUE(list.ok) << list.body;
  // The first command creates the manager and scans, which is why the files had to be placed
  // before it. The 100 MB file falls below nine tenths of 2374 MB, which is 2136 after rounding
  // down.
  EXPECT_TRUE(is_array_of(list.body, {object("qwen3.5:2b", R"({"type":"available"})"),
                                      object("qwen3.5:4b", R"({"type":"not_downloaded"})"),
                                      object("gemma3:4b", R"({"type":"corrupted","file_size":100,"expected_min_size":2136})"),
                                      object("gemma3:1b", R"({"type":"not_downloaded"})")}));
  EXPECT_TRUE(logged(capture, "Built-in AI model manager initialized"));
  ASSERT_NE(stored(), nullptr);

  EXPECT_EQ(harness.call("builtin_ai_get_model_info", R"({"modelName":"qwen3.5:2b"})"),
            ok(object("qwen3.5:2b", R"({"type":"available"})")));
  // Asking for an unknown name succeeds with null, while the missing argument below is an error.
  EXPECT_EQ(harness.call("builtin_ai_get_model_info", R"({"modelName":"Qwen3.5:2b"})"), ok("null"));
  EXPECT_EQ(harness.call("builtin_ai_get_model_info", "{}"),
            err("invalid args `modelName` for command `builtin_ai_get_model_info`: command "
                "builtin_ai_get_model_info missing required key modelName"));

  // An entry in the error state is answered like the others.
  stored()->set_model_status("gemma3:1b", ModelStatus{ModelStatus::Error{"Validation failed: x"}});
  // The status set by hand survives this call because the list is answered from what the manager
  // holds. A scan would have looked at the folder again.
  list = harness.call("builtin_ai_list_models");
  EXPECT_NE(list.body.find(object("gemma3:1b", R"({"type":"error","Error":"Validation failed: x"})")),
            std::string::npos)
      << list.body;
  // Neither query scans: a file deleted since still counts.
  fs::remove(folder() / "Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(harness.call("builtin_ai_get_model_info", R"({"modelName":"qwen3.5:2b"})"),
            ok(object("qwen3.5:2b", R"({"type":"available"})")));
}

TEST_F(BuiltinAiCommandsTest, ReadyCheckRescansOnlyWhenAsked) {
  sparse_file(folder() / "gemma-3-1b-it-Q8_0.gguf", 1019 * kMB);
  // No refresh is asked for, yet the answer is true, because creating the manager includes a first
  // scan. The file is then deleted to make the stored status out of date.
  ASSERT_EQ(harness.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), ok("true"));
  fs::remove(folder() / "gemma-3-1b-it-Q8_0.gguf");
  struct Step {
    const char* payload;
    const char* reply;
    const char* log;
  };
  // The steps build on each other. The first three keep answering from the old scan, the fourth
  // scans and finds the file gone, and the fifth sees that result without scanning. A missing or
  // null refresh counts as false.
  const Step steps[] = {
      {R"({"modelName":"gemma3:1b"})", "true", "Model 'gemma3:1b' ready check (refresh=false): true"},
      {R"({"modelName":"gemma3:1b","refresh":null})", "true", "Model 'gemma3:1b' ready check (refresh=false): true"},
      {R"({"modelName":"gemma3:1b","refresh":false})", "true", "Model 'gemma3:1b' ready check (refresh=false): true"},
      {R"({"modelName":"gemma3:1b","refresh":true})", "false", "Model 'gemma3:1b' ready check (refresh=true): false"},
      {R"({"modelName":"gemma3:1b"})", "false", "Model 'gemma3:1b' ready check (refresh=false): false"},
      {R"({"modelName":"nope","refresh":true})", "false", "Model 'nope' ready check (refresh=true): false"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.payload);
    // Each step must see only its own records, or a scan from an earlier step would satisfy the
    // check below.
    capture->clear();
    EXPECT_EQ(harness.call("builtin_ai_is_model_ready", s.payload), ok(s.reply));
    EXPECT_TRUE(logged(capture, s.log));
    // The word true occurs in a payload only as the value of refresh, so it tells which steps must
    // scan.
    EXPECT_EQ(capture->contains("Starting model scan"), std::string(s.payload).find("true") != std::string::npos);
  }
  // A model being downloaded is not ready.
  ASSERT_TRUE(stored()->register_download("gemma3:1b"));
  stored()->set_model_status("gemma3:1b", ModelStatus{ModelStatus::Downloading{100}});
  EXPECT_EQ(harness.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b","refresh":true})"), ok("false"));
  // A refresh value that is not a boolean makes the call fail and is not read as true or false.
  EXPECT_EQ(harness.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b","refresh":"yes"})").ok, false);
}

TEST_F(BuiltinAiCommandsTest, AvailableSummaryModelScansAndRanks) {
  struct Step {
    std::vector<std::pair<const char*, uint64_t>> files;  // placed before the call
    const char* reply;
    const char* log;
  };
  // Files stay in place from one step to the next, so each step adds to the folder: first nothing,
  // then Gemma 4B, then the 2B model that outranks it, then the 4B model, first too small and
  // finally at full size.
  const Step steps[] = {
      {{}, "null", "Available summary model check: None"},
      {{{"gemma-3-4b-it-Q4_K_M.gguf", 2374 * kMB}}, R"("gemma3:4b")", R"(Available summary model check: Some("gemma3:4b"))"},
      {{{"Qwen3.5-2B-Q4_K_M.gguf", 1221 * kMB}}, R"("qwen3.5:2b")",
       R"(Available summary model check: Some("qwen3.5:2b"))"},
      // A corrupted 4B file is not chosen.
      {{{"Qwen3.5-4B-Q4_K_M.gguf", 10 * kMB}}, R"("qwen3.5:2b")", R"(Available summary model check: Some("qwen3.5:2b"))"},
      {{{"Qwen3.5-4B-Q4_K_M.gguf", 2614 * kMB}}, R"("qwen3.5:4b")", R"(Available summary model check: Some("qwen3.5:4b"))"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.log);
    for (const auto& [file, bytes] : s.files) sparse_file(folder() / file, bytes);
    capture->clear();
    // The manager exists after the first step, so files added later are found only because this
    // command scans on each call.
    EXPECT_EQ(harness.call("builtin_ai_get_available_summary_model"), ok(s.reply));
    EXPECT_TRUE(logged(capture, s.log));
  }
}

TEST_F(BuiltinAiCommandsTest, RecommendationNeedsNoManager) {
  // The expected name is worked out on the same machine, so the test holds for any memory size.
  const std::string expected = recommended_builtin_model();
  EXPECT_EQ(harness.call("builtin_ai_get_recommended_model"), ok("\"" + expected + "\""));
  EXPECT_TRUE(logged(capture, "Recommended summary model: " + expected));
  // The slot is still empty, so this command works even where no manager can be created.
  EXPECT_EQ(stored(), nullptr);
}

TEST_F(BuiltinAiCommandsTest, AFolderThatCannotBeMadeFailsEveryCallUntilItCan) {
  // A plain file named models stands where the folder has to go, so creating the summary folder
  // beneath it fails with system error 20.
  std::ofstream(harness.dir() / "models") << "in the way";
  const std::string failure = "Failed to initialize model manager: Not a directory (os error 20)";
  // The second round shows that a failed attempt leaves nothing behind: each call tries again and
  // reports the same error, while the recommendation keeps working.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(harness.call("builtin_ai_list_models"), err(failure));
    EXPECT_EQ(harness.call("builtin_ai_get_model_info", R"({"modelName":"gemma3:1b"})"), err(failure));
    EXPECT_EQ(harness.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), err(failure));
    EXPECT_EQ(harness.call("builtin_ai_get_available_summary_model"), err(failure));
    EXPECT_TRUE(harness.call("builtin_ai_get_recommended_model").ok);
  }
  EXPECT_EQ(stored(), nullptr);
  // No failure is remembered: the next call creates the manager.
  fs::remove(harness.dir() / "models");
  // The reply is false because the new folder holds no model. What counts is that the call
  // succeeds.
  EXPECT_EQ(harness.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})"), ok("false"));
  EXPECT_NE(stored(), nullptr);
}

TEST(BuiltinAiCommands, AnAppDataFolderThatCannotBeResolvedFailsEveryCall) {
  // The transport writes its ipc.json into the working folder when the
  // application has no data folder.
  quorvel::testing::TempDir dir;
  // The working folder belongs to the whole process, so it is saved here and restored at the end.
  // The inner block destroys the application before that, and the temporary folder is removed only
  // after the process has left it.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    auto config = framework::testing::test_config(dir.path());
    // Without this path the data folder cannot be resolved, so the commands fail before they reach
    // the disk.
    config.app_data_dir.clear();
    auto app = framework::Builder().build(config);
    ASSERT_TRUE(app.has_value()) << app.error();
    // The commands are called directly here, with a slot made of local variables in place of the
    // application's state.
    std::mutex mutex;
    std::shared_ptr<ModelManager> manager;
    ModelManagerSlot slot{mutex, manager};
    const std::string failure = "Failed to initialize model manager: failed to get app data dir";
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(builtin_ai_list_models(app->handle(), slot).error(), failure);
      EXPECT_EQ(builtin_ai_get_model_info(app->handle(), slot, "gemma3:1b").error(), failure);
      EXPECT_EQ(builtin_ai_is_model_ready(app->handle(), slot, "gemma3:1b", true).error(), failure);
      EXPECT_EQ(builtin_ai_get_available_summary_model(app->handle(), slot).error(), failure);
      EXPECT_FALSE(builtin_ai_get_recommended_model().empty());
    }
    EXPECT_EQ(manager, nullptr);
    // The capture starts after the direct calls, so the text holds only what the start-up task
    // writes. It returns no error and logs the failure, and its wording differs from that of the
    // commands.
    log::ScopedCapture capture;
    init_model_manager_at_startup(app->handle(), slot);
    EXPECT_EQ(capture->text(),
              "Failed to initialize ModelManager at startup: Failed to get app data dir: failed to get app data dir\n"
              "ModelManager will be lazy-initialized on first use\n");
  }
  fs::current_path(before);
}

TEST_F(BuiltinAiCommandsTest, TheFirstStoredManagerStays) {
  // This manager uses a different folder and is placed in the slot by hand, so it can be told
  // apart from one the commands would create.
  auto first = std::make_shared<ModelManager>(new_model_manager(harness.dir() / "first").value());
  {
    // The inner block releases the mutex before the next calls, which need it themselves. A
    // standard mutex must not be locked twice by the same thread.
    std::lock_guard lock(slot().mutex);
    slot().manager = first;
  }
  // Commands use it (it has never scanned, so it knows no model).
  EXPECT_EQ(harness.call("builtin_ai_list_models"), ok("[]"));
  capture->clear();
  const std::pair<std::string, std::string> kept{"app_lib::summary::summary_engine::commands",
                                                 "A model manager is stored already; keeping it"};
  // Finding a manager already stored counts as success, with a log line in place of an error.
  ASSERT_TRUE(init_model_manager_lazily(harness.handle(), slot()).has_value());
  EXPECT_EQ(task_lines(capture.sink()), Lines{kept});
  capture->clear();
  init_model_manager_at_startup(harness.handle(), slot());
  // The start-up task reports success as well, after the line about keeping the stored manager.
  // The outer parentheses stop the macro from splitting the list at its commas.
  EXPECT_EQ(task_lines(capture.sink()), (Lines{kept, {"app_lib", "ModelManager initialized successfully at startup"}}));
  EXPECT_EQ(stored(), first);
}

TEST_F(BuiltinAiCommandsTest, ConcurrentFirstUsesShareOneManager) {
  constexpr int kCallers = 8;
  // The barrier holds each thread until all eight have arrived, so their first uses overlap as
  // closely as possible.
  std::barrier start(kCallers);
  std::vector<std::shared_ptr<ModelManager>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Caller 0 takes the start-up route, which returns nothing, so it reads the slot afterwards.
      // The others take the route of the commands, and both must end with the same manager.
      auto manager = i == 0 ? (init_model_manager_at_startup(harness.handle(), slot()), stored())
                            : ensure_model_manager(harness.handle(), slot()).value();
      // Each thread writes only its own element and the vector keeps its size, so no lock is
      // needed. The results are read after all threads have been joined.
      got[i] = manager;
    });
  }
  for (auto& t : callers) t.join();
  // Without this check, eight empty pointers would equal an empty slot and the comparison would
  // pass.
  ASSERT_NE(stored(), nullptr);
  for (const auto& m : got) EXPECT_EQ(m, stored());
}

TEST_F(BuiltinAiCommandsTest, StartupTaskLogsItsOutcome) {
  init_model_manager_at_startup(harness.handle(), slot());
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(stored()->models_dir(), folder());
  // Creating the manager and finishing the task are logged under two different targets, in this
  // order.
  EXPECT_EQ(task_lines(capture.sink()),
            (Lines{{"app_lib::summary::summary_engine::commands", "ModelManager initialized at startup"},
                   {"app_lib", "ModelManager initialized successfully at startup"}}));

  // A folder that cannot be made leaves the slot as it was.
  shell::testing::DispatchHarness other;
  other.handle().manage(ModelManagerState{});
  // The pointer is kept in a variable because the slot's value is read again after the task has
  // run.
  auto other_state = other.handle().try_state<ModelManagerState>();
  std::ofstream(other.dir() / "models") << "in the way";
  capture->clear();
  init_model_manager_at_startup(other.handle(), {other_state->slot.inner->mutex, other_state->slot.inner->value});
  EXPECT_EQ(task_lines(capture.sink()),
            (Lines{{"app_lib",
                    "Failed to initialize ModelManager at startup: Failed to initialize ModelManager: Not a directory "
                    "(os error 20)"},
                   {"app_lib", "ModelManager will be lazy-initialized on first use"}}));
  // The slot is still empty after the failure, so a later command can create the manager as the
  // log line says.
  EXPECT_EQ(other_state->slot.inner->value, nullptr);
}

}  // namespace
}  // namespace quorvel::summary_engine
