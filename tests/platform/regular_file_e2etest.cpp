// The real program with something that is not a file at each name it reads
// whole (the stores, the notification settings, templates) and at the
// legacy database's name: each is answered at once with the file and the
// reason, at start and on every command, memory stays small, and nothing
// is moved, replaced or made from it.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;
using Answer = std::pair<int, std::string>;

// The peak resident memory of a running process, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether a running process carries a sanitizer's runtime, whose shadow
// memory and quarantine are resident memory of its own.
bool instrumented(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libasan.so") != std::string::npos || line.find("/libtsan.so") != std::string::npos) return true;
  }
  return false;
}

struct Kind {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* reason;  // none: too large, by the bound of each name
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class NotAFileTest : public ::testing::TestWithParam<Kind> {
 protected:
  fs::path data() const { return home_.path() / "data" / "ai.vindrel.quorvel"; }
  fs::path config() const { return home_.path() / "config" / "brannoc"; }
  // `bound` is what a file of that name may hold, named by a file too large.
  std::string refused(const fs::path& path, const std::string& bound) const {
    const std::string reason = GetParam().reason ? GetParam().reason : "too large (1.0 GiB; at most " + bound + " is read)";
    return "failed to read " + path.string() + ": " + reason;
  }
  quorvel::testing::TempDir home_{"not-a-file-e2e"};
};

TEST_P(NotAFileTest, EveryNameReadWholeAnswersAtOnceAndKeepsWhatIsThere) {
  {
    // A database first, so that the template commands run.
    RunningProgram first(home_.path());
    ASSERT_TRUE(first.wait_for_ipc()) << first.log();
    ASSERT_EQ(first.call("initialize_fresh_database"), (Answer{200, "null"})) << first.log();
    fs::remove(first.ipc_file());  // so the next start is waited for
  }
  const fs::path stores[] = {data() / "recording_preferences.json", data() / "transcription-preferences.json",
                             data() / "onboarding-status.json", data() / "vorlis-sync.json"};
  const fs::path settings = config() / "notifications.json";
  const fs::path tmpl = config() / "templates" / "weekly.json";
  struct Case {
    std::string command, body;
    Answer answer;
  };
  const auto error = [](const std::string& text) { return Answer{400, quorvel::testing::json_string(text)}; };
  const Case cases[] = {
      {"get_recording_preferences", "", error("Failed to access store: " + refused(stores[0], "4 MiB"))},
      {"get_stt_language_preferences", "", error(refused(stores[1], "4 MiB"))},
      {"get_onboarding_status", "", error("Failed to access store: " + refused(stores[2], "4 MiB"))},
      {"plugin:store|load", R"({"path":"vorlis-sync.json"})", error(refused(stores[3], "4 MiB"))},
      {"get_notification_settings", "", error("Notification manager not initialized: " + refused(settings, "64 KiB"))},
      {"api_get_template_details", R"({"templateId":"weekly"})",
       error("Template 'weekly' cannot be read: " + refused(tmpl, "1 MiB"))},
  };
  // A hang would run into this bound; the answers come in milliseconds.
  const auto call = [](RunningProgram& program, const std::string& command, const std::string& body = "") {
    return program.call(command, body, std::chrono::seconds(10));
  };

  // The program's own memory for the same start and commands with nothing
  // at those names, measured the same way in the same build: what an
  // instrumented build adds (shadow memory, its allocator's quarantine, a
  // larger program image) is in both figures.
  long baseline_kib = 0;
  {
    RunningProgram program(home_.path());
    ASSERT_TRUE(program.wait_for_ipc()) << program.log();
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) call(program, c.command, c.body);
    }
    call(program, "api_list_templates");
    baseline_kib = peak_rss_kib(program.pid());
    fs::remove(program.ipc_file());
  }

  fs::create_directories(tmpl.parent_path());
  for (const auto& path : stores) {
    fs::remove(path);
    GetParam().make(path);
  }
  fs::remove(settings);
  GetParam().make(settings);
  GetParam().make(tmpl);

  RunningProgram program(home_.path());
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(call(program, c.command, c.body), c.answer);
    }
  }
  // Not listed at all: no template of that name can be had.
  auto listed = call(program, "api_list_templates");
  EXPECT_EQ(listed.first, 200);
  EXPECT_EQ(listed.second.find("weekly"), std::string::npos) << listed.second;
  // At start, before any command: the notification settings are read.
  EXPECT_NE(program.log().find("Failed to initialize notification manager: " + refused(settings, "64 KiB")), std::string::npos)
      << program.log();
  // None of them is read, not even to its bound: less than the largest
  // bound (a store's 4 MiB) above the program's own figure, in any build;
  // and the plain program stays under 100 MB, as a user runs it.
  const long peak_kib = peak_rss_kib(program.pid());
  ASSERT_GT(baseline_kib, 0);
  EXPECT_LT(peak_kib - baseline_kib, 4 * 1024) << "peak " << peak_kib << " KiB, without those files " << baseline_kib;
  if (!instrumented(program.pid())) {
    EXPECT_LT(peak_kib, 100 * 1024);
  }
  for (const auto& path : {stores[0], stores[1], stores[2], stores[3], settings, tmpl}) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_FALSE(S_ISREG(info.st_mode) && info.st_size < 1024) << path << " was replaced";
    EXPECT_FALSE(fs::exists(path.string() + ".corrupt")) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    ::testing::Values(Kind{"NamedPipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                           "not a regular file (a named pipe)"},
                      Kind{"LinkToDevZero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                           "not a regular file (a character device)"},
                      Kind{"SparseGigabyte",
                           [](const fs::path& p) {
                             std::ofstream huge(p, std::ios::binary);
                             huge.seekp(1 << 30);
                             huge << '}';
                           },
                           nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Another program's SQLite file at the legacy name, or offered to the
// import: refused with the database check's text, left as it was, and no
// database made.
TEST(ForeignLegacyFile, IsRefusedUntouchedAndNoDatabaseIsMade) {
  quorvel::testing::TempDir home("foreign-legacy-e2e");
  const fs::path data = home.path() / "data" / "ai.vindrel.quorvel";
  const fs::path legacy = data / "meeting_minutes.db";
  const fs::path offered = home.path() / "other.db";
  fs::create_directories(data);
  for (const auto& path : {legacy, offered}) {
    database::ConnectOptions options;
    options.create_if_missing = true;
    auto conn = database::Connection::open(path.native(), options);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE meetings (x INTEGER); INSERT INTO meetings VALUES (7)"));
  }
  const std::string legacy_bytes = RunningProgram::read_file(legacy);
  const std::string offered_bytes = RunningProgram::read_file(offered);
  const auto refusal = [](const std::string& prefix, const fs::path& path) {
    return Answer{400, quorvel::testing::json_string(
                           prefix + "\"" + path.string() +
                           "\" is not a database of this program (its meetings table is another program's); it "
                           "was left as it is. Move it away to start afresh")};
  };

  RunningProgram program(home.path());
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("initialize_fresh_database"), refusal("Failed to initialize database: ", legacy));
  EXPECT_EQ(program.call("import_and_initialize_database",
                         "{\"legacyDbPath\":" + quorvel::testing::json_string(offered.string()) + "}"),
            refusal("Failed to import database: ", offered));
  EXPECT_EQ(program.call("check_first_launch"), (Answer{200, "true"}));
  EXPECT_EQ(RunningProgram::read_file(legacy), legacy_bytes);
  EXPECT_EQ(RunningProgram::read_file(offered), offered_bytes);
  EXPECT_FALSE(fs::exists(data / "meeting_minutes.sqlite"));
}

}  // namespace
}  // namespace quorvel::platform
