/*
 * Starts real children, mostly short sh scripts, and checks what comes back. run_process handles a
 * whole run in one call: it starts the program, feeds its input, collects piped output and waits,
 * up to a limit if one is given. Child and LineReader give the same steps one at a time. Failing
 * to start or to write is an error value, while a non-zero exit, a signal or a passed time limit
 * is part of a successful result.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using quorvel::platform::testing::TempDir;

// The script is one argument after -c, so the shell alone interprets it. Streams keep their
// default mode until a test asks for a pipe.
ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Restores an environment variable at the end of a test.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied before the change, because setenv
  // may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means that the variable didn't exist, so it is removed again and not set to "".
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProcessTest, RunsWithArgvPipesEnvironmentAndExitStatus) {
  struct Case {
    const char* what;
    ProcessOptions options;
    std::string input;
    std::string out, err;
    std::string status;
  };
  ProcessOptions with_env = sh("printf %s \"$QUORVEL_T\"");
  with_env.env = {{"QUORVEL_T", "set for the child"}};
  with_env.stdout_mode = Stdio::Pipe;
  // cat ends only at the end of its input, so the run must close the child's stdin after writing.
  ProcessOptions cat{.program = "cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe};
  // An argument is one argument: nothing in it is interpreted.
  ProcessOptions argv{.program = "printf", .args = {"[%s]", "a b", "$(touch /x);", "*"},
                      .stdout_mode = Stdio::Pipe};
  ProcessOptions failing = sh("echo oops >&2; exit 3");
  failing.stderr_mode = Stdio::Pipe;
  // $$ is the shell's own pid, so the child dies by the signal and has no exit code.
  ProcessOptions killed = sh("kill -9 $$");
  // printf repeats its format for each argument left, so every argument gets its own brackets:
  // three arguments give [a b][$(touch /x);][*]. An argument split at its blank would show as an
  // extra pair.
  const Case cases[] = {
      {"environment override", with_env, "", "set for the child", "", "exit status: 0"},
      {"stdin to stdout", cat, "line 1\nline 2", "line 1\nline 2", "", "exit status: 0"},
      {"argument vector", argv, "", "[a b][$(touch /x);][*]", "", "exit status: 0"},
      {"exit code and stderr", failing, "", "", "oops\n", "exit status: 3"},
      {"killed by a signal", killed, "", "", "", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run_process(c.options, c.input, 10s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(out->status.to_string(), c.status);
    EXPECT_FALSE(out->timed_out);
  }
}

TEST(ProcessTest, ChildFillingStderrBeforeReadingStdinDoesNotDeadlock) {
  // 200 KiB on stderr is far beyond a pipe's buffer; only then does the child
  // read its 200 KiB of input and echo it.
  ProcessOptions o = sh("head -c 204800 /dev/zero | tr '\\0' e >&2; cat");
  // With all three piped, writing the whole input first would hang: the child blocks on a full
  // stderr and never reads, while the parent blocks on a full stdin. Output has to be drained
  // while input is being written.
  o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::Pipe;
  std::string input(200 * 1024, 'i');
  auto out = run_process(o, input, 20s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success()) << out->status.to_string();
  EXPECT_EQ(out->stderr_text, std::string(204800, 'e'));
  EXPECT_EQ(out->stdout_text, input);
}

TEST(ProcessTest, TimeLimitKillsAndReaps) {
  // exec turns the shell into sleep under the same pid, so the kill hits sleep itself. A separate
  // sleep would survive the shell and hold the stdout pipe open for up to 30 seconds.
  ProcessOptions o = sh("echo started; exec sleep 30");
  o.stdout_mode = Stdio::Pipe;
  auto start = std::chrono::steady_clock::now();
  auto out = run_process(o, "", 300ms);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->status.signal(), SIGKILL);
  // Far above the 300ms limit to allow for slow machines, yet well below the 30 seconds of an
  // unkilled sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessTest, WaitForKillAndDropWithoutKilling) {
  auto child = Child::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  // There are two layers: the outer one is empty on failure, the inner one while the child still
  // runs.
  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);  // still running
  ASSERT_TRUE(child->kill());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal(), SIGKILL);
  EXPECT_TRUE(child->kill());  // after the end: no failure, no stray signal

  // Dropping the handle leaves the process running.
  pid_t pid;
  {
    auto other = Child::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(other) << other.error();
    pid = other->pid();
  }
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(ProcessTest, BelowNormalPriority) {
  // A higher nice value means lower priority, and an ordinary process may not lower its value
  // again, so a child couldn't get back to the expected one.
  if (getpriority(PRIO_PROCESS, 0) > kBelowNormalNice) GTEST_SKIP() << "this process already runs below that priority";
  const int expected = kBelowNormalNice;
  auto child = Child::spawn({.program = "sleep", .args = {"30"}, .below_normal_priority = true});
  ASSERT_TRUE(child) << child.error();
  // -1 is both a valid nice value and getpriority's failure result, so only errno, cleared
  // beforehand, tells them apart.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(nice, expected);
  (void)child->kill();
  (void)child->wait();

  // The child runs at that priority from its start, not from some moment
  // after it: `nice` prints the value it was started with. The spawning
  // thread keeps its own.
  const int ours = getpriority(PRIO_PROCESS, 0);
  // Repeated because a priority applied just after the start would lose the race only some of the
  // time, and a single round could miss it.
  for (int round = 0; round < 20; ++round) {
    auto printed = run_process({.program = "nice", .stdout_mode = Stdio::Pipe, .below_normal_priority = true}, "",
                               std::chrono::seconds(30));
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(printed->stdout_text, std::to_string(expected) + "\n");
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), ours);
}

TEST(ProcessTest, ProgramsAreFoundOnlyByAbsolutePathOrAbsolutePathEntries) {
  TempDir tmp;
  testing::write_script(tmp / "quorvel-probe", "echo probe\n");
  std::string cwd = std::filesystem::current_path();
  // The probe now lies in the working folder, so a lookup that honoured "." or an empty entry
  // would find it. The working folder belongs to the whole process, so it is put back below.
  std::filesystem::current_path(tmp.path());
  // Relative and empty entries would mean the working folder.
  ScopedEnv path("PATH", ".::bin");
  auto by_name = Child::spawn({.program = "quorvel-probe"});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "No such file or directory (os error 2)");
  auto relative = Child::spawn({.program = "./quorvel-probe"});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("relative program path"), std::string::npos);
  std::filesystem::current_path(cwd);

  // Destroyed before the earlier ScopedEnv, so PATH goes back to ".::bin" first and then to its
  // original value.
  ScopedEnv absolute_path("PATH", tmp.path().c_str());
  EXPECT_EQ(find_program("quorvel-probe").value(), tmp / "quorvel-probe");
  auto out = run_process({.program = (tmp / "quorvel-probe").native(), .stdout_mode = Stdio::Pipe}, "");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "probe\n");
}

TEST(ProcessTest, LineReaderGoesOnWhereItsScanStoppedAndBoundsALine) {
  ProcessOptions o = sh("printf 'abcdefghij\\nxy\\n0123456789A\\nlast\\n'");
  o.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // Reads of three bytes: every line spans several of them.
  LineReader lines(child->take_stdout(), 3, 10);
  // "abcdefghij" is exactly 10 bytes and passes, as the newline isn't counted. In reads of three,
  // its end arrives as "j\nx", so the reader must keep the "x" for the next line.
  for (const char* want : {"abcdefghij", "xy"}) {
    auto line = lines.read_line(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->text, want);
  }
  // "0123456789A" has 11 bytes, one over the limit.
  auto too_long = lines.read_line(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "line longer than 10 bytes");
  // The child can finish although "last" is never read, because its output fits in the pipe's
  // buffer.
  EXPECT_TRUE(child->wait());
}

TEST(ProcessTest, LineReaderWithDeadlineAndBrokenPipe) {
  ProcessOptions o = sh("echo first; printf partial; exec sleep 30");
  o.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  LineReader lines(child->take_stdout());
  auto first = lines.read_line(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, LineReader::Line::kText);
  EXPECT_EQ(first->text, "first");
  // A passed deadline is a kind of line, not an error, and the bytes already read must be kept:
  // "partial" still arrives once the pipe ends.
  auto late = lines.read_line(std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, LineReader::Line::kTimedOut);
  ASSERT_TRUE(child->kill());
  auto rest = lines.read_line(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text, "partial");  // the unterminated last line
  EXPECT_EQ(lines.read_line()->kind, LineReader::Line::kEnd);

  // Writing to a child that has gone is an error value, not SIGPIPE.
  auto gone = Child::spawn({.program = "true", .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(gone);
  auto in = gone->take_stdin();
  // The write end was taken before this wait and stays open. After the wait the child is gone and
  // nobody holds the read end, so the write fails with error 32 (EPIPE).
  ASSERT_TRUE(gone->wait());
  auto written = in->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quorvel::platform
