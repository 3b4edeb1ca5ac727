// Saving an exported document through the real dispatcher, with a scripted
// save dialog, and once through the desktop's dialog program (a stub zenity).
#include "exports/export.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app_harness.h"
#include "framework/plugins/dialog.h"
#include "platform/dialogs.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::exports {
namespace {

namespace fs = std::filesystem;
using platform::FileFilter;
using platform::ScriptedDialogs;
using shell::testing::err;
using shell::testing::ok;

// Builds the argument text for export_save_file. The JSON writer does the escaping, so a value
// such as "QUJD\n" reaches the command with its line break intact.
std::string payload(const std::string& name, const std::string& b64, const std::string& extension) {
  return json::to_text(json::Value(
      json::Object{{"defaultFileName", name}, {"contentB64", b64}, {"extension", extension}}));
}

using quorvel::testing::read_bytes;

// Takes the names directly inside dir, not those in subfolders. A set makes two listings
// comparable whatever order the directory is read in.
std::set<fs::path> entries_of(const fs::path& dir) {
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The test and the dialog plugin share dialogs_, so answers can be queued after the harness is
// built and the requests inspected after a call.
class ExportTest : public ::testing::Test {
 protected:
  ExportTest() : harness_({framework::plugins::dialog_plugin(dialogs_)}) {}
  fs::path target(const std::string& name) { return harness_.dir() / name; }
  void answer_with(const fs::path& path) { dialogs_->push_answer(std::optional<fs::path>(path)); }

  // Must stay above harness_: members are built in this order, and the constructor passes this
  // pointer to the plugin that harness_ receives.
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  shell::testing::DispatchHarness harness_;
};

// The extension is trimmed of white space, then loses its leading dots, then is compared in lower
// case: "  ..Md  " becomes "md". The order shows in ". md", where the space behind the dot
// survives as " md" and is refused. A dot further in, as in "p.df", stays.
TEST_F(ExportTest, ExtensionsPickTheirFilterOrAreRefusedBeforeTheDialog) {
  const struct {
    std::string extension;
    std::optional<FileFilter> filter;  // none: refused with the normalised text
    std::string normalized;
  } cases[] = {
      {".PDF", FileFilter{"PDF", {"pdf"}}, "pdf"},
      {"  ..Md  ", FileFilter{"Markdown", {"md"}}, "md"},
      {"docx", FileFilter{"Word Document", {"docx"}}, "docx"},
      {"\u00a0DOCX\u2003", FileFilter{"Word Document", {"docx"}}, "docx"},  // Unicode white space
      {"markdown", std::nullopt, "markdown"},
      {"doc", std::nullopt, "doc"},
      {". md", std::nullopt, " md"},
      {"", std::nullopt, ""},
      {"p.df", std::nullopt, "p.df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    // The request list grows over the whole loop, so each case compares it with its own starting
    // size.
    const std::size_t before = dialogs_->requests().size();
    // A new capture for each case, so a line logged by an earlier one cannot satisfy the check.
    log::ScopedCapture logs;
    auto reply = harness_.call("export_save_file", payload("notes", "QUJD", c.extension));
    if (c.filter) {
      EXPECT_EQ(reply, ok("null"));  // the script is empty: cancelled
      ASSERT_EQ(dialogs_->requests().size(), before + 1);
      // The suggested name is passed on without an extension, together with exactly one filter.
      EXPECT_EQ(dialogs_->requests().back(),
                (ScriptedDialogs::Request{ScriptedDialogs::Request::kSavePath, "notes", {*c.filter}}));
      EXPECT_TRUE(logged(logs, "export_save_file: user cancelled"));
    } else {
      EXPECT_EQ(reply, err("Unsupported export extension: " + c.normalized));
      EXPECT_EQ(dialogs_->requests().size(), before);
      EXPECT_TRUE(logged(logs, "export_save_file: unexpected extension '" + c.normalized + "'"));
    }
  }
}

TEST_F(ExportTest, ABadPayloadIsReportedFirstAndShowsNoDialog) {
  // "doc" is unsupported too, yet the base64 error is what comes back, so the payload is decoded
  // before the extension is checked. The line break is byte 10 and follows four valid symbols,
  // hence offset 4.
  EXPECT_EQ(harness_.call("export_save_file", payload("n", "QUJD\n", "doc")),
            err("Invalid base64 export payload: Invalid symbol 10, offset 4."));
  // Here the extension is fine and only the payload is wrong: "QQ" lacks its closing "==".
  EXPECT_EQ(harness_.call("export_save_file", payload("n", "QQ", ".pdf")),
            err("Invalid base64 export payload: Invalid padding"));
  EXPECT_TRUE(dialogs_->requests().empty());
}

TEST_F(ExportTest, WritesTheBytesOverAnExistingFileAndAnswersThePath) {
  // The old text is longer than the three new bytes, so a write that did not cut the file would
  // leave its tail behind.
  const fs::path existing = target("report.pdf");
  { std::ofstream(existing) << "an older and longer report"; }
  answer_with(existing);
  log::ScopedCapture logs;
  EXPECT_EQ(harness_.call("export_save_file", payload("report", "QUJD", "pdf")),
            ok(json::to_text(json::Value(existing.string()))));
  // "QUJD" is base64 for the three bytes "ABC".
  EXPECT_EQ(read_bytes(existing), "ABC");
  EXPECT_TRUE(logged(logs, "export_save_file: wrote 3 bytes to " + existing.string()));

  // An empty payload is valid: it decodes to zero bytes and still creates a file.
  const fs::path empty = target("empty.md");
  answer_with(empty);
  EXPECT_EQ(harness_.call("export_save_file", payload("empty", "", "md")), ok(json::to_text(json::Value(empty.string()))));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST_F(ExportTest, AFailedWriteLeavesNoPartialFile) {
  const fs::path blocked = target("taken.md");  // a folder where the file would go
  // The inner folder makes the blocked path a non-empty directory, and it is checked afterwards to
  // show that the failed write removed nothing.
  fs::create_directories(blocked / "inside");
  answer_with(blocked);
  // Listed before the call, so that a leftover file of whatever name shows up as a difference.
  const auto before = entries_of(harness_.dir());
  auto reply = harness_.call("export_save_file", payload("taken", "QUJD", "md"));
  EXPECT_FALSE(reply.ok);
  // Only the start is compared, since the rest of the message is not fixed here.
  EXPECT_TRUE(reply.body.starts_with("Failed to write export file: ")) << reply.body;
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(entries_of(harness_.dir()), before) << "a temporary file was left behind";
}

// The chosen path is written as a file or not at all: a pipe there is
// refused, a link is followed (and kept), a missing folder is not made.
TEST_F(ExportTest, NeverReplacesWhatIsNotAFileNorMakesFolders) {
  // Nothing reads this pipe, so simply opening it for writing would block. The command has to
  // notice the file type and refuse.
  ASSERT_EQ(::mkfifo(target("pipe.md").c_str(), 0600), 0);
  fs::create_directories(target("elsewhere"));
  std::ofstream(target("elsewhere/real.md")) << "old";
  // The link text is relative, so it resolves from the link's own folder, where elsewhere/ was
  // just made.
  fs::create_symlink("elsewhere/real.md", target("link.md"));
  const struct {
    const char* name;
    fs::path path;
    std::string reply;  // "" : written, the chosen path answered
  } cases[] = {
      {"a pipe", target("pipe.md"),
       "Failed to write export file: " + target("pipe.md").native() + " exists and is not a regular file"},
      {"a link to a file", target("link.md"), ""},
      {"a missing folder", target("missing/new.md"),
       "Failed to write export file: the folder " + target("missing").native() + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.path);
    EXPECT_EQ(harness_.call("export_save_file", payload("n", "QUJD", "md")),
              c.reply.empty() ? ok(json::to_text(json::Value(c.path.string()))) : err(c.reply));
  }
  EXPECT_TRUE(fs::is_fifo(target("pipe.md")));
  // Moving a finished file over the link would have replaced it. The link text must be unchanged
  // while the new bytes are in the file it points to.
  EXPECT_EQ(fs::read_symlink(target("link.md")), "elsewhere/real.md");
  EXPECT_EQ(read_bytes(target("elsewhere/real.md")), "ABC");
  EXPECT_FALSE(fs::exists(target("missing")));
}

TEST_F(ExportTest, ADialogFailureIsAnsweredAsAnUnresolvedPath) {
  // An error from the dialog differs from a cancel: a cancel is answered with null, this with an
  // error that carries the dialog's text.
  dialogs_->push_answer(tl::unexpected<std::string>("the dialog broke"));
  EXPECT_EQ(harness_.call("export_save_file", payload("n", "QUJD", "md")),
            err("Could not resolve save path: the dialog broke"));
}

// Uses the real ZenityDialogs in place of the script, so the program start, its arguments and the
// reading of its output are covered too.
TEST(ExportDesktop, TheDesktopDialogGetsTheNameAndFilterAsSingleArguments) {
  const fs::path dir = framework::testing::fresh_dir("export-zenity");
  const fs::path args = dir / "args";
  // The space checks that the printed path is taken as a whole line.
  const fs::path chosen = dir / "my notes.md";
  const fs::path stub = dir / "zenity";
  {
    std::ofstream out(stub);
    // The stub writes each argument on its own line to the args file, then prints the chosen path
    // with a line break. An argument split at its spaces would show up as several lines.
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args.string() << "'\n"
        << "printf '%s\\n' '" << chosen.string() << "'\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  // The environment lookup is passed in and knows only DISPLAY, so the outcome does not depend on
  // the session that runs the tests.
  auto zenity = std::make_shared<platform::ZenityDialogs>(
      stub.string(), [](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "DISPLAY" ? std::optional<std::string>(":99") : std::nullopt;
      });
  shell::testing::DispatchHarness harness({framework::plugins::dialog_plugin(zenity)});
  // The name holds spaces and shell syntax to show that it is passed on as text and not run. The
  // file is written to the path the dialog printed, not to this name.
  EXPECT_EQ(harness.call("export_save_file", payload("weekly sync; rm -rf ~", "QUJD", ".MD")),
            ok(json::to_text(json::Value(chosen.string()))));
  EXPECT_EQ(read_bytes(chosen), "ABC");
  const std::string seen = read_bytes(args);
  // The line breaks on both sides prove that the whole name arrived as one argument.
  EXPECT_NE(seen.find("\n--filename=weekly sync; rm -rf ~\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Markdown | *.md"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quorvel::exports
