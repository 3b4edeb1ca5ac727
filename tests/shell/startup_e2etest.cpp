// Starts the real program headless in a temporary home and talks to it over
// its IPC transport, as tools/ipc does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "shell/bad_database_files.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;

class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& home, std::vector<std::pair<std::string, std::string>> env = {})
      : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    log_ = home / "stderr.log";
    const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
    std::string binary = std::string(dir ? dir : ".") + "/quorvel";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("QUORVEL_LOG", "debug", 1);  // overridden by the program
      unsetenv("QUORVEL_IPC_PORT");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      freopen(log_.c_str(), "w", stderr);
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  fs::path data_dir() const { return home_ / "data" / "ai.vindrel.quorvel"; }
  fs::path ipc_file() const { return data_dir() / "ipc.json"; }

  bool wait_for_ipc() {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(ipc_file())) {
        std::ifstream in(ipc_file());
        std::stringstream text;
        text << in.rdbuf();
        auto info = quorvel::json::parse(text.str());
        if (info && info->is_object()) {
          url_ = info->as_object().find("url")->as_string();
          token_ = info->as_object().find("token")->as_string();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::pair<int, std::string> call(const std::string& command, const std::string& body = "") {
    httplib::Client client(url_);
    client.set_read_timeout(10, 0);
    auto res = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, body, "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // The exit status, waiting at most 10 s.
  int wait_exit() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -2;
  }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  pid_t pid() const { return pid_; }

 private:
  fs::path home_;
  fs::path log_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string url_, token_;
};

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
      EXPECT_EQ(entry.status().permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
    }
    EXPECT_EQ(program.log().find("SENTINEL"), std::string::npos);
  }
}

TEST(Startup, ProcessPluginExitRunsTheCleanUp) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-exit"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("plugin:process|exit", R"({"code":3})").first, 200);
  EXPECT_EQ(program.wait_exit(), 3);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  EXPECT_NE(program.log().find("Application cleanup complete"), std::string::npos) << program.log();
}

}  // namespace
