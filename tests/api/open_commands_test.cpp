// Handing links and meeting folders to the desktop: the answers with a
// recording opener, and once each through a stub xdg-open.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "base/log.h"
#include "framework/app_harness.h"
#include "platform/opener.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::api {
namespace {

namespace fs = std::filesystem;
using Call = platform::RecordingOpener::Call;

// The check looks at the scheme up to its colon, in any letter case, and at nothing after it. So
// hTTpS: passes with no host, while https without a colon fails. The scheme must also stand at the
// very start, which rules out a leading dash that a command could read as an option.
TEST(OpenExternalUrl, OnlyWebLinksReachTheOpenerUnchanged) {
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://example.com/a?b=1&c=2|x\"y'", true},
      {"HTTP://example.com", true},
      {"hTTpS:", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ssh://host", false},
      {"https", false},
      {"", false},
      {"//example.com", false},
      {"-https://x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh recorder for each link keeps calls from one case out of the next.
    platform::RecordingOpener opener;
    auto reply = open_external_url_with(opener, c.url);
    if (c.opened) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_TRUE(reply->is_null());
      // The link arrives byte for byte, with quotes, pipe and the typed letter case kept.
      EXPECT_EQ(opener.calls(), (std::vector<Call>{{Call::kUrl, c.url}}));
    } else {
      EXPECT_EQ(reply.error(), "Failed to open URL: only http and https links are opened");
      // A refusal has to happen before the opener is touched, not merely be reported afterwards.
      EXPECT_TRUE(opener.calls().empty());
    }
  }
  // An error from the opener itself is passed on behind the same prefix that a refused scheme
  // gets.
  platform::RecordingOpener failing;
  failing.fail_with("no opener");
  EXPECT_EQ(open_external_url_with(failing, "https://x").error(), "Failed to open URL: no opener");
}

class OpenMeetingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(harness_.call("initialize_fresh_database"), shell::testing::ok("null"));
    // The state is fetched after the database command has succeeded, because the helpers below
    // reach the pool through it.
    state_ = harness_.handle().try_state<database::AppState>();
  }
  // Inserts a meeting row directly, so a test can store folder values of its choice, including
  // ones that do not exist on disk.
  void meeting(const std::string& id, const std::optional<std::string>& folder) {
    auto conn = state_->db_manager.pool().acquire();
    // The path is pasted into the SQL text, so it must not contain a single quote. An absent
    // folder becomes NULL, which the command answers differently from an empty string.
    const std::string path = folder ? "'" + *folder + "'" : "NULL";
    ASSERT_TRUE((*conn)
                    ->execute_batch("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" +
                                    id + "', 't', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', " + path +
                                    ")")
                    .has_value());
  }

  shell::testing::DispatchHarness harness_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(OpenMeetingFolderTest, OnlyAnExistingFolderIsOpened) {
  const fs::path folder = harness_.dir() / "Meeting one";
  fs::create_directories(folder);
  // A regular file stands where a folder is expected. It exists, so a bare existence check would
  // hand a launcher file to the desktop.
  const fs::path file = harness_.dir() / "run-me.desktop";
  std::ofstream(file) << "[Desktop Entry]";
  const fs::path gone = harness_.dir() / "gone";
  meeting("m-folder", folder.string());
  meeting("m-file", file.string());
  meeting("m-gone", gone.string());
  meeting("m-empty", "");
  meeting("m-null", std::nullopt);
  // An empty id and an unknown id give the same reply and differ in the log alone. A file is
  // reported exactly like a missing folder, and an empty path counts as a folder that is not
  // found, not as one that was not set.
  const struct {
    std::string id;
    std::optional<std::string> error;  // none: opened
    std::string warning;
  } cases[] = {
      {"m-folder", std::nullopt, ""},
      {"", "Meeting not found", "Meeting not found: "},
      {"nope", "Meeting not found", "Meeting not found: nope"},
      {"m-null", "Recording folder path not available for this meeting", "Meeting m-null has no folder_path set"},
      {"m-gone", "Recording folder not found: " + gone.string(), "Folder path does not exist: " + gone.string()},
      {"m-file", "Recording folder not found: " + file.string(), "Folder path does not exist: " + file.string()},
      {"m-empty", "Recording folder not found: ", "Folder path does not exist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    platform::RecordingOpener opener;
    // The capture lives for one case, so a warning left by an earlier case cannot satisfy this
    // one.
    log::ScopedCapture logs;
    auto reply = open_meeting_folder_with(opener, state_, c.id);
    EXPECT_TRUE(logged(logs, "open_meeting_folder called for meeting_id: " + c.id));
    if (!c.error) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(opener.calls(), (std::vector<Call>{{Call::kPath, folder.string()}}));
      EXPECT_TRUE(logged(logs, "Successfully opened folder: " + folder.string()));
    } else {
      EXPECT_EQ(reply.error(), *c.error);
      // In each error case the desktop must see nothing at all.
      EXPECT_TRUE(opener.calls().empty());
      EXPECT_TRUE(logged(logs, c.warning));
    }
  }
  platform::RecordingOpener failing;
  failing.fail_with("cannot start");
  EXPECT_EQ(open_meeting_folder_with(failing, state_, "m-folder").error(), "Failed to open folder: cannot start");

  {
    // Dropping the table makes the lookup itself fail, which must read as a database error and not
    // as a missing meeting. This comes last because no meeting can be read afterwards. The inner
    // block lets go of the connection before the command runs.
    auto conn = state_->db_manager.pool().acquire();
    ASSERT_TRUE((*conn)->execute_batch("DROP TABLE meetings").has_value());
  }
  platform::RecordingOpener unused;
  auto broken = open_meeting_folder_with(unused, state_, "m-folder");
  EXPECT_TRUE(broken.error().starts_with("Database error: ")) << broken.error();
}

// The desktop opener receives each target as its one argument.
TEST_F(OpenMeetingFolderTest, TheDesktopOpenerGetsLinksAndFoldersAsOneArgument) {
  const fs::path dir = harness_.dir();
  const fs::path stub = dir / "xdg-open";
  const fs::path seen = dir / "seen";
  {
    std::ofstream out(stub);
    // The stub writes its argument count and then its first argument, two lines per run. It
    // appends, so the second run adds to the first. A target split by a shell would show a count
    // other than 1.
    out << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$1\"; } >> '" << seen.string() << "'\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  // The semicolon, spaces and command substitution would each change the call if the path went
  // through a shell.
  const fs::path folder = dir / "a folder; with $(spaces)";
  fs::create_directories(folder);
  platform::XdgOpener opener(stub.string());
  const std::string url = "https://example.com/?a=1&b=\"2\"|x";
  ASSERT_TRUE(open_external_url_with(opener, url).has_value());
  // Success from the opener does not mean that the script has finished writing, so the file is
  // polled, at most 200 times with 10 milliseconds between. After about two seconds the text is
  // returned as it is, and the comparison then shows what was missing.
  auto wait_lines = [&](std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      std::string text = testing::read_bytes(seen);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::read_bytes(seen);
  };
  EXPECT_EQ(wait_lines(2), "1\n" + url + "\n");
  meeting("m-spaces", folder.string());
  ASSERT_TRUE(open_meeting_folder_with(opener, state_, "m-spaces").has_value());
  // Four lines are two runs: the link's pair is still there, followed by the count and path of the
  // folder.
  EXPECT_EQ(wait_lines(4), "1\n" + url + "\n1\n" + folder.string() + "\n");
}

}  // namespace
}  // namespace quorvel::api
