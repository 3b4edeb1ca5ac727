/*
 * Checks the Markdown reference generated from a command table, first with three small rows and
 * then with the program's own table. The first test fixes the order of the rows and the JSON names
 * given to C++ argument types. The second compares the generated text byte for byte with the
 * checked-in document and reports where they part.
 */
#include "shell/command_reference.h"

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using std::optional;
using std::string;

struct Held {};
struct Settings {};

Status save(framework::AppHandle, std::shared_ptr<Held>, string, optional<std::int64_t>, std::vector<string>) {
  return {};
}
int answer() { return 42; }
Status tune(bool, Settings) { return {}; }

// Deliberately not in alphabetical order, as the reference sorts by name. The parameters given as
// AppCtx, StateOf and Defaulted are not listed as JSON arguments, so `tune` shows only `loud`.
constexpr std::array kRows = {
    command<"save_it", RunMode::Task, &save, AppCtx, StateOf<Held, "state">, Arg<string, "meetingId">,
            Arg<optional<std::int64_t>, "limit">, Arg<std::vector<string>, "tags">>(),
    command<"answer", RunMode::Sync, &answer>(),
    command<"tune", RunMode::Task, &tune, Arg<bool, "loud">, Defaulted<Settings>>(),
};

// The lines of the reference's command table, in the order written.
std::vector<string> table_lines(const string& reference) {
  // The backtick after the pipe marks a command's row; other lines are dropped.
  std::vector<string> lines;
  std::istringstream in(reference);
  for (string line; std::getline(in, line);)
    if (line.starts_with("| `")) lines.push_back(line);
  return lines;
}

TEST(CommandReference, ListsEachCommandsModeAndJsonArgumentsByName) {
  const string reference = command_reference(kRows);
  EXPECT_EQ(table_lines(reference),
            (std::vector<string>{
                "| `answer` | Sync | none |",
                "| `save_it` | Task | `meetingId`: string<br>`limit`: integer, optional<br>`tags`: array of string |",
                "| `tune` | Task | `loud`: boolean |",
            }));
  // None of the listed arguments has a struct type, and the Types section is then left out.
  EXPECT_NE(reference.find("## Commands (3)"), string::npos);
  EXPECT_EQ(reference.find("## Types"), string::npos);
}

TEST(CommandReference, CheckedInFileIsWhatTheCommandTableGives) {
  // Binary mode, so that line endings are compared as they are stored.
  std::ifstream in(QUORVEL_COMMANDS_DOC, std::ios::binary);
  ASSERT_TRUE(in) << QUORVEL_COMMANDS_DOC << " is missing: write it with `make commands-doc`";
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  const string generated = command_reference(command_table());
  if (checked_in.str() == generated) return;
  // The first line that differs, so the failure says what changed.
  std::istringstream a(checked_in.str()), b(generated);
  string old_line, new_line;
  int number = 1;
  // The texts are known to differ here. Both sides move on together, and one that has run out
  // shows the end marker against the other's extra line. Both can also end without a differing
  // line: "a" and "a\n" give getline the same single line, and the loop then stops at the end
  // markers.
  while (true) {
    const bool more_old = static_cast<bool>(std::getline(a, old_line));
    const bool more_new = static_cast<bool>(std::getline(b, new_line));
    if (!more_old) old_line = "(end of file)";
    if (!more_new) new_line = "(end of file)";
    if (old_line != new_line || (!more_old && !more_new)) break;
    ++number;
  }
  ADD_FAILURE() << "docs/commands.md is not what the command table gives; write it again with "
                << "`make commands-doc` (the build target commands_doc) and commit it.\n"
                << "First difference, line " << number << ":\n  checked in: " << old_line
                << "\n  the table:  " << new_line;
}

}  // namespace
}  // namespace quorvel::shell
