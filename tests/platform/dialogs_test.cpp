/*
 * Checks how dialog requests become zenity command lines, and how the program's output and exit
 * code become answers. fake_zenity() writes a shell script with a canned answer and exit code, the
 * dialog call runs it, and the test reads the arguments back from the file the script leaves
 * beside itself. The environment comes from env_of(), so the outcome doesn't depend on the desktop
 * of the machine running the tests. Picker results have two layers: an error means the dialog
 * failed, while a good result with nothing in it means no choice was made.
 */
#include "platform/dialogs.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

using quorvel::platform::testing::TempDir;
namespace fs = std::filesystem;

// The lambda keeps its own copy of the map, so it stays valid after the caller's temporary is
// gone. A name that isn't in the map gives nullopt, which is distinct from a variable set to an
// empty string.
ZenityDialogs::GetEnv env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// A stand-in for zenity: records its arguments, answers from "<script>.answer"
// and exits with the code in "<script>.code".
std::string fake_zenity(const TempDir& tmp, const std::string& answer, int code) {
  auto script = tmp / "fake-zenity";
  // Each argument is followed by a newline, so one that itself contains a newline spans two lines.
  // The warning goes to stderr, which keeps it out of the answer, but it shows up in the error
  // text of a failed run.
  testing::write_script(script,
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                        "cat \"$0.answer\"\necho 'Gtk-WARNING: noise' >&2\nexit $(cat \"$0.code\")\n");
  testing::write_file(script.native() + ".answer", answer);
  testing::write_file(script.native() + ".code", std::to_string(code));
  return script.native();
}

TEST(DialogsTest, ZenityArgumentsAndAnswers) {
  TempDir tmp;
  std::string program = fake_zenity(tmp, "/home/u/old.db\n", 0);
  ZenityDialogs dialogs(program, env_of({{"DISPLAY", ":0"}}));

  // A bar separates the name from the patterns in a zenity filter, so the one inside "Audio |
  // Video" has to become a slash. The newline that ends the answer must not end up in the path.
  auto picked = dialogs.pick_file({{"Database Files", {"db"}}, {"Audio | Video", {"mp4", "wav"}}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, fs::path("/home/u/old.db"));
  EXPECT_EQ(testing::read_bytes(program + ".args"),
            "--file-selection\n--file-filter=Database Files | *.db\n"
            "--file-filter=Audio / Video | *.mp4 *.wav\n");

  // The semicolon, the spaces and $(id) must reach the program as one argument, unexpanded by any
  // shell.
  ASSERT_TRUE(dialogs.save_path("Weekly sync; $(id).md", {{"Markdown", {"md"}}}));
  EXPECT_EQ(testing::read_bytes(program + ".args"),
            "--file-selection\n--save\n--confirm-overwrite\n--filename=Weekly sync; $(id).md\n"
            "--file-filter=Markdown | *.md\n");

  ASSERT_TRUE(dialogs.pick_folder());
  EXPECT_EQ(testing::read_bytes(program + ".args"), "--file-selection\n--directory\n");
}

TEST(DialogsTest, OpenDialogsPickOneOrSeveral) {
  TempDir tmp;
  std::string program = fake_zenity(tmp, "/home/u/a.wav\n/home/u/b c.wav\n", 0);
  ZenityDialogs dialogs(program, env_of({{"DISPLAY", ":0"}}));
  OpenDialog several{"Pick audio", {{"Audio", {"wav"}}}, true, false, "/home/u/"};
  // The answer is split at newlines only, so the space in "b c.wav" stays part of the second path.
  auto picked = dialogs.open(several);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, (std::vector<fs::path>{"/home/u/a.wav", "/home/u/b c.wav"}));
  // The separator is itself a newline, hence the empty line before --title.
  EXPECT_EQ(testing::read_bytes(program + ".args"),
            "--file-selection\n--multiple\n--separator=\n\n--title=Pick audio\n--filename=/home/u/\n"
            "--file-filter=Audio | *.wav\n");

  testing::write_file(program + ".answer", "/home/u/folder\n");
  OpenDialog folders;
  folders.directory = true;
  auto folder = dialogs.open(folders);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, (std::vector<fs::path>{"/home/u/folder"}));
  EXPECT_EQ(testing::read_bytes(program + ".args"), "--file-selection\n--directory\n");

  // Exit code 1 means cancelled, even though the answer file still holds a folder from the run
  // above.
  testing::write_file(program + ".code", "1");
  auto cancelled = dialogs.open(several);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  auto headless = ZenityDialogs(program, env_of({})).open(several);
  ASSERT_TRUE(headless);
  EXPECT_FALSE(*headless);
}

TEST(DialogsTest, CancelHeadlessAndFailure) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    int code;
    bool ran;
    bool cancelled;
  };
  // WAYLAND_DISPLAY alone is enough for a desktop, and a DISPLAY that is set but empty counts as
  // none. Exit code 1 is a cancel, while 5 is a failure that reports the status and stderr.
  const Case cases[] = {
      {"closed without a choice", {{"WAYLAND_DISPLAY", "wayland-0"}}, 1, true, true},
      {"no desktop", {{"DISPLAY", ""}}, 0, false, true},
      {"zenity fails", {{"DISPLAY", ":0"}}, 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string program = fake_zenity(tmp, "", c.code);
    // The script has the same path in each round, so arguments left by an earlier one would make
    // it look as if this one ran.
    fs::remove(program + ".args");
    auto answer = ZenityDialogs(program, env_of(c.env)).pick_file({});
    EXPECT_EQ(fs::exists(program + ".args"), c.ran);
    if (c.cancelled) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_FALSE(*answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), program + " failed (exit status: 5): Gtk-WARNING: noise");
    }
  }
  // No zenity on the desktop: cancelled as well.
  auto none = ZenityDialogs((tmp / "missing").native(), env_of({{"DISPLAY", ":0"}})).pick_folder();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DialogsTest, MessagesShowPageTextAsItStands) {
  TempDir tmp;
  using Kind = MessageDialog::Kind;
  struct Case {
    MessageDialog dialog;
    int code;
    const char* args;
  };
  // An empty title leaves out --title altogether. Exit code 1 is still a success here, because a
  // message has no choice to cancel. Text starting with a dash stays attached to --text= and so
  // can't be taken for an option.
  const Case cases[] = {
      {{"Saved <b>all</b>", "Quorvel", Kind::Info},
       0,
       "--info\n--no-markup\n--text=Saved <b>all</b>\n--title=Quorvel\n"},
      {{"-x; $(id)", "", Kind::Warning}, 1, "--warning\n--no-markup\n--text=-x; $(id)\n"},
      {{"Broken", "", Kind::Error}, 0, "--error\n--no-markup\n--text=Broken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string program = fake_zenity(tmp, "", c.code);
    auto shown = ZenityDialogs(program, env_of({{"DISPLAY", ":0"}})).message(c.dialog);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(testing::read_bytes(program + ".args"), c.args);
  }
  std::string program = fake_zenity(tmp, "", 5);
  auto failed = ZenityDialogs(program, env_of({{"DISPLAY", ":0"}})).message({"x", "", Kind::Info});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), program + " failed (exit status: 5): Gtk-WARNING: noise");
  // Headless: logged, not run, and not an error.
  fs::remove(program + ".args");
  EXPECT_TRUE(ZenityDialogs(program, env_of({})).message({"x", "", Kind::Info}));
  EXPECT_FALSE(fs::exists(program + ".args"));
}

TEST(DialogsTest, ScriptedFakeAnswersInOrderThenCancels) {
  ScriptedDialogs fake;
  fake.push_answer(std::optional<fs::path>("/a.db"));
  fake.push_answer(Err("dialog broke"));
  // Answers are used up in the order they were pushed, whichever dialog asks. The third call finds
  // none left and gets a cancel.
  EXPECT_EQ(fake.pick_file({{"Database Files", {"db"}}}).value(), fs::path("/a.db"));
  EXPECT_EQ(fake.save_path("x.md", {}).error(), "dialog broke");
  EXPECT_FALSE(fake.pick_folder().value());
  using R = ScriptedDialogs::Request;
  // Failed and cancelled calls are recorded too.
  std::vector<R> expected{{R::kPickFile, "", {{"Database Files", {"db"}}}},
                          {R::kSavePath, "x.md", {}},
                          {R::kPickFolder, "", {}}};
  EXPECT_EQ(fake.requests(), expected);
}

}  // namespace
}  // namespace quorvel::platform
