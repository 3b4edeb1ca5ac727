// Starts the real program headless in a temporary home and talks to it over
// its IPC transport, as tools/ipc does.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "shell/bad_database_files.h"
#include "support/running_program.h"
#include "support/wait.h"
#include "support/without_libraries.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;

TEST(Startup, AnswersCommandsAndCleansUpOnSigterm) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("get_transcription_status"),
            (std::pair<int, std::string>{200, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})"}));
  EXPECT_EQ(program.call("hide_console"), (std::pair<int, std::string>{400, R"("No console window found")"}));
  EXPECT_EQ(program.call("Hide_console"), (std::pair<int, std::string>{400, R"("Command Hide_console not found")"}));
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  std::string log = program.log();
  auto first_line = log.substr(0, log.find('\n'));
  EXPECT_NE(first_line.find("quorvel] Starting application..."), std::string::npos) << log;
  EXPECT_EQ(log.find(" debug "), std::string::npos) << log;
  auto exiting = log.find("Application exiting, cleaning up resources...");
  auto done = log.find("Application cleanup complete");
  EXPECT_NE(exiting, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_LT(exiting, done);
}

TEST(Startup, SighupRunsTheCleanUpLikeSigterm) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-hup"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  kill(program.pid(), SIGHUP);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  EXPECT_NE(program.log().find("Application cleanup complete"), std::string::npos) << program.log();
}

TEST(Startup, ADatabaseThatCannotBeOpenedEndsTheProgram) {
  for (const auto& bad : quorvel::shell::testing::bad_database_files()) {
    SCOPED_TRACE(bad.name);
    const fs::path home = quorvel::framework::testing::fresh_dir("startup-bad");
    bad.make(home / "data" / "ai.vindrel.quorvel");
    RunningProgram program(home);
    EXPECT_EQ(program.wait_exit(), 1);
    const std::string log = program.log();
    EXPECT_NE(log.find("Failed to initialize database: \"Failed to initialize database manager: "), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(program.ipc_file()));
  }
}

TEST(Startup, AnImportLeavesNoKeyInTheDataFolderEvenWhenKilledRightAfter) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "clean exit");
    const fs::path home = quorvel::framework::testing::fresh_dir("startup-import");
    const fs::path source_dir = home / "old";
    quorvel::shell::testing::migrated_then(
        source_dir,
        "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
        "VALUES ('1', 'openai', 'gpt', 'large-v3', 'sk-SENTINEL-e2e');"
        "INSERT INTO transcript_settings (id, provider, model, deepgramApiKey) "
        "VALUES ('1', 'deepgram', 'nova', 'SENTINEL-deepgram');");
    RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}});
    ASSERT_TRUE(program.wait_for_ipc()) << program.log();
    const fs::path source = source_dir / "meeting_minutes.sqlite";
    EXPECT_EQ(program.call("import_and_initialize_database",
                           "{\"legacyDbPath\":" + quorvel::json::to_text(quorvel::json::Value(source.string())) + "}"),
              (std::pair<int, std::string>{200, "null"}));
    kill(program.pid(), killed ? SIGKILL : SIGTERM);
    program.wait_exit();
    EXPECT_EQ(quorvel::testing::files_holding(program.data_dir(), "SENTINEL"), std::vector<std::string>{});
    EXPECT_EQ(fs::status(program.data_dir()).permissions() & fs::perms::mask, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(program.data_dir())) {
      // Folders inside (the models folder) are out of others' reach with it.
      if (entry.is_directory()) continue;
      EXPECT_EQ(entry.status().permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
    }
    EXPECT_EQ(program.log().find("SENTINEL"), std::string::npos);
  }
}

// Gives the tree to `user` (the program runs as that user).
void give_to(const fs::path& root, uid_t user) {
  ASSERT_EQ(::lchown(root.c_str(), user, user), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
}

// The program under an RLIMIT_NPROC. The kernel does not hold root to it:
// the program then runs as a user of its own, with no other process to count.
struct ThreadLimit {
  const bool as_root = ::geteuid() == 0;
  const uid_t user = as_root ? static_cast<uid_t>(200000 + ::getpid() % 100000) : ::geteuid();

  // A home the program's user can write.
  void prepare(const fs::path& home) const {
    fs::create_directories(home / "run");
    if (as_root) give_to(home, user);
  }
  std::function<void()> before_exec(rlim_t limit) const {
    return [as_root = as_root, user = user, limit] {
      rlimit threads{limit, limit};
      if (::setrlimit(RLIMIT_NPROC, &threads) != 0) ::_exit(120);
      if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(121);
    };
  }
};

// With too few threads to be had, wherever the start-up runs short, the
// program either stops with a message and a nonzero exit, or runs whole and
// answers data commands: never half set up.
TEST(Startup, AThreadShortageStopsTheProgramOrLeavesItWhole) {
  const ThreadLimit threads;
  const std::vector<std::string> stops = {"unable to create thread with 8MiB stack",
                                          "error while building the application: ",
                                          "The application's setup failed: "};
  int stopped = 0, whole = 0;
  for (rlim_t limit = 2; limit <= 14; ++limit) {
    SCOPED_TRACE(::testing::Message() << "RLIMIT_NPROC " << limit);
    const fs::path home = quorvel::framework::testing::fresh_dir("startup-nproc");
    // A database in place, so that the data commands have their state.
    quorvel::shell::testing::migrated_then(home / "data" / "ai.vindrel.quorvel", "");
    threads.prepare(home);
    RunningProgram program(home, {}, threads.before_exec(limit));
    int code = -2;
    std::pair<int, std::string> answer{0, ""};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (code == -2 && answer.first == 0 && std::chrono::steady_clock::now() < deadline) {
      code = program.wait_exit(std::chrono::milliseconds(50));
      if (code == -2 && fs::exists(program.ipc_file()) && program.wait_for_ipc(std::chrono::milliseconds(100)))
        answer = program.call("api_get_meetings", "{}", std::chrono::seconds(30));
    }
    const std::string log = program.log();
    // Answered after the setup step, which blocks the loop until it is
    // done: 200, or 503 when the command's own task found no thread.
    if (answer.first == 200 || answer.first == 503) {
      ++whole;
      if (answer.first == 200) {
        EXPECT_EQ(answer.second.front(), '[') << log;
      }
      EXPECT_NE(log.find("Database initialized successfully"), std::string::npos) << log;
      kill(program.pid(), SIGTERM);
      EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0) << log;
      continue;
    }
    // Not whole: then it must stop by itself, with a message.
    if (code == -2) code = program.wait_exit(std::chrono::seconds(30));
    ASSERT_GT(code, 0) << "answered " << answer.first << " " << answer.second << "\n" << log;
    ASSERT_LT(code, 120) << log;
    ++stopped;
    EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [&](const std::string& s) { return log.find(s) != std::string::npos; }))
        << log;
    EXPECT_FALSE(fs::exists(program.ipc_file())) << log;
  }
  // Both ends of the range were reached.
  EXPECT_GT(stopped, 0);
  EXPECT_GT(whole, 0);
}

// A first launch whose start-up tasks (the notification system, the model
// manager, the first-launch notice, the sync worker) find no thread: the
// first that cannot start fails the setup, and the program stops with exit
// 1 naming it, instead of running on without it. Limits around the one
// where that happens (4 here) let a program with more or fewer threads of
// its own (a sanitizer's) meet it too.
TEST(Startup, AStartUpTaskThatCannotStartStopsTheProgram) {
  const ThreadLimit threads;
  const std::vector<std::string> tasks = {"Failed to start the notification system: ",
                                          "Failed to start the built-in model manager: ",
                                          "Failed to start the first-launch notice: ",
                                          "Failed to start the sync worker: "};
  int refused = 0;
  for (rlim_t limit = 3; limit <= 8; ++limit) {
    SCOPED_TRACE(::testing::Message() << "RLIMIT_NPROC " << limit);
    const fs::path home = quorvel::framework::testing::fresh_dir("startup-nproc-first");
    threads.prepare(home);
    RunningProgram program(home, {}, threads.before_exec(limit));
    const int code = program.wait_exit(std::chrono::seconds(limit == 3 ? 60 : 5));
    if (code == -2) {
      kill(program.pid(), SIGTERM);
      program.wait_exit(std::chrono::seconds(30));
    }
    const std::string log = program.log();
    // The tasks start from here (the tray before them may go without its own).
    const auto tasks_start = log.find("Initializing notification system...");
    const auto failed = log.find("The application's setup failed: ");
    if (tasks_start == std::string::npos) continue;  // stopped before the setup
    const std::string during = log.substr(tasks_start, failed == std::string::npos ? log.npos : failed - tasks_start);
    if (quorvel::testing::occurrences(during, "A task was not started") == 0 && failed == std::string::npos) continue;
    ++refused;
    EXPECT_EQ(code, 1) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    const std::string reason = log.substr(failed, log.find('\n', failed) - failed);
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [&](const std::string& t) { return reason.find(t) != std::string::npos; }))
        << reason;
    // The first refusal is the end: no later task is tried.
    EXPECT_EQ(quorvel::testing::occurrences(during, "A task was not started"), 1) << log;
    EXPECT_FALSE(fs::exists(program.ipc_file())) << log;
  }
  EXPECT_GT(refused, 0);
}

TEST(Startup, ProcessPluginExitRunsTheCleanUp) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-exit"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("plugin:process|exit", R"({"code":3})").first, 200);
  EXPECT_EQ(program.wait_exit(), 3);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  EXPECT_NE(program.log().find("Application cleanup complete"), std::string::npos) << program.log();
}

// The exit meets a first-launch migration still running on a slow disk: the
// exit work is done and the program ends cleanly, without touching what its
// exit handlers would have freed under the migration. The sanitizer builds
// report a use after free; in the default build the C library fills freed
// memory with a pattern, which makes such a read crash.
TEST(Startup, SigtermDuringAFirstLaunchMigrationEndsCleanly) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-migrating"),
                         {{"LD_PRELOAD", quorvel::testing::preload_list(QUORVEL_TEST_SLOW_FSYNC)},
                          {"QUORVEL_TEST_FSYNC_DELAY_MS", "200"},
                          {"MALLOC_PERTURB_", "165"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  std::thread first_launch([&] { program.call("initialize_fresh_database"); });
  // The new file is being migrated once its write-ahead log exists.
  const bool migrating = quorvel::testing::wait_until([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(program.data_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".init-") != std::string::npos && name.ends_with("-wal")) return true;
    }
    return false;
  }, std::chrono::seconds(120));
  kill(program.pid(), SIGTERM);
  const int code = program.wait_exit();
  first_launch.join();
  const std::string log = program.log();
  ASSERT_TRUE(migrating) << log;
  // Still migrating when the program ended: the finished file never got its name.
  EXPECT_FALSE(fs::exists(program.data_dir() / "meeting_minutes.sqlite")) << log;
  EXPECT_EQ(code, 0) << log;
  for (const char* report : {"Sanitizer", "runtime error"}) EXPECT_EQ(log.find(report), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  EXPECT_NE(log.find("Application cleanup complete"), std::string::npos) << log;
}

// The program raises its soft limit on open descriptors to the hard one
// (capped), so the transport's open connections setting can be reached.
TEST(Startup, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit low = ours;
  low.rlim_cur = std::min<rlim_t>(ours.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-nofile"));  // inherits the low limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  std::ifstream limits("/proc/" + std::to_string(program.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  const std::string expected =
      ours.rlim_max == RLIM_INFINITY ? "65536" : std::to_string(std::min<rlim_t>(ours.rlim_max, 65536));
  EXPECT_EQ(soft, expected) << line;
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
