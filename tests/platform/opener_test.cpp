/*
 * Runs XdgOpener with a small script in place of the real program and compares the arguments the
 * script received with the target asked for. The script leaves them in a file, and the test waits
 * for that file instead of counting on it being there when the call returns. Failures are checked
 * as error values, and the recording fake is checked on its own.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

using quorvel::platform::testing::TempDir;

// A stand-in for xdg-open that writes each argument on its own line.
std::string fake_opener(const TempDir& tmp) {
  auto script = tmp / "fake-xdg-open";
  // $0 is the script's own path, so the output lands beside it with ".args" added. One line per
  // argument makes splitting visible: "a b" passed as two arguments would give two lines.
  testing::write_script(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  return script.native();
}

TEST(OpenerTest, PassesTheTargetAsOneArgument) {
  TempDir tmp;
  std::string program = fake_opener(tmp);
  struct Case {
    const char* what;
    bool is_url;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"a folder with blanks and shell characters", false,
       (tmp / "my meetings; $(touch x) `id`").native(),
       (tmp / "my meetings; $(touch x) `id`").native()},
      {"a settings address", true, "ms-settings:privacy-microphone",
       "ms-settings:privacy-microphone"},
      {"a url with an ampersand", true, "https://example.com/a?b=1&c=2",
       "https://example.com/a?b=1&c=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the wait below would end at once on the previous case's file.
    std::filesystem::remove(program + ".args");
    XdgOpener opener(program);
    auto status = c.is_url ? opener.open_url(c.target) : opener.open_path(c.target);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(testing::wait_for_file(program + ".args"));
    EXPECT_EQ(testing::read_bytes(program + ".args"), c.expected + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

TEST(OpenerTest, FailuresAreErrorValues) {
  TempDir tmp;
  XdgOpener missing((tmp / "no-such-opener").native());
  auto status = missing.open_url("https://example.com");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "No such file or directory (os error 2)");

  // A target that xdg-open would take for one of its options.
  XdgOpener opener(fake_opener(tmp));
  auto option = opener.open_url("--help");
  ASSERT_FALSE(option);
  EXPECT_NE(option.error().find("would be read as an option"), std::string::npos);
}

TEST(OpenerTest, RecordingFakeRecordsAndFails) {
  RecordingOpener fake;
  EXPECT_TRUE(fake.open_path("/data"));
  fake.fail_with("no opener");
  auto failed = fake.open_url("https://x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no opener");
  std::vector<RecordingOpener::Call> expected{{RecordingOpener::Call::kPath, "/data"},
                                              {RecordingOpener::Call::kUrl, "https://x"}};
  // The call that failed is recorded too, in order with the one that succeeded.
  EXPECT_EQ(fake.calls(), expected);
}

}  // namespace
}  // namespace quorvel::platform
