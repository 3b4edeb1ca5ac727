// Child processes started from an argument vector, never through a shell.
//
//   ProcessOptions opts{.program = "ffmpeg", .args = {"-i", in, out},
//                       .stderr_mode = Stdio::Pipe};
//   auto output = TRY(run_process(opts, "", std::chrono::seconds(60)));
//
// A program is an absolute path or a bare name looked up on PATH; relative
// PATH entries (and so the working folder) are never searched. Dropping a
// Child does not end the process: it is reaped in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

enum class Stdio { Inherit, Pipe, Null };

struct ProcessOptions {
  std::string program{};
  std::vector<std::string> args{};  // after the program name
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Set (or replaced) in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env{};
  bool below_normal_priority = false;
};

// This process's environment as "NAME=value" entries, with `overrides` set
// or replaced: what a child started with them gets.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides);

// The nice value of a child started at below-normal priority.
inline constexpr int kBelowNormalNice = 10;

class ExitStatus {
 public:
  static ExitStatus from_wait_status(int status);
  bool success() const { return code_ && *code_ == 0; }
  std::optional<int> code() const { return code_; }
  std::optional<int> signal() const { return signal_; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;

 private:
  std::optional<int> code_;
  std::optional<int> signal_;
};

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

class ReadPipe {
 public:
  explicit ReadPipe(int fd) : fd_(fd) {}
  ~ReadPipe();
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  // Bytes read (0 at the end of the stream), or none when nothing arrived
  // before the deadline.
  Result<std::optional<size_t>> read(std::span<char> buf,
                                     std::optional<Deadline> deadline = std::nullopt);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class WritePipe {
 public:
  explicit WritePipe(int fd) : fd_(fd) {}
  ~WritePipe();
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;

  // Writes everything; a reader that has gone is "Broken pipe (os error 32)".
  Status write_all(std::string_view data);
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Lines from a pipe through a buffer. A line longer than `max_line` bytes
// (0: no bound) is a read error, and the bytes held of it are dropped.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ReadPipe> pipe, size_t buffer_size = 8192, size_t max_line = 0);

  struct Line {
    enum Kind { kText, kEnd, kTimedOut } kind;
    std::string text;  // without the line feed
  };
  // A partial last line before the end of the stream is answered as a line.
  Result<Line> read_line(std::optional<Deadline> deadline = std::nullopt);

 private:
  std::unique_ptr<ReadPipe> pipe_;
  std::string buffer_;
  // The start of the buffer up to here holds no line feed: each read looks
  // only at the bytes it added, so a long line costs linear time.
  size_t scanned_ = 0;
  size_t buffer_size_;
  size_t max_line_;
  bool ended_ = false;
};

class Child {
 public:
  static Result<Child> spawn(const ProcessOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // The parent's ends of the pipes asked for; each can be taken once.
  std::unique_ptr<WritePipe> take_stdin();
  std::unique_ptr<ReadPipe> take_stdout();
  std::unique_ptr<ReadPipe> take_stderr();

  // Safe to call from several threads (e.g. one waits while another kills).
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // None when the process is still running after `limit`.
  Result<std::optional<ExitStatus>> wait_for(Millis limit);
  // SIGKILL; a process that has already ended is no failure.
  Status kill();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_text;  // empty unless stdout was a pipe
  std::string stderr_text;  // empty unless stderr was a pipe
  bool timed_out = false;   // killed when the time limit passed
};

// Starts a program, writes `input` to its stdin (when a pipe) while reading
// its stdout and stderr (when pipes), and waits for its end. When `limit`
// passes first the child is killed and reaped, and timed_out is set.
Result<ProcessOutput> run_process(const ProcessOptions& options, std::string_view input,
                                  std::optional<Millis> limit = std::nullopt);

// The absolute path that `program` names: itself when absolute (and
// executable), else the first executable file of that name in an absolute
// PATH entry.
Result<std::filesystem::path> find_program(std::string_view program);

// Raises the soft limit on open descriptors to the hard limit, but not past
// `cap` (nor lowers it); answers the soft limit in force afterwards.
Result<std::uint64_t> raise_open_file_limit(std::uint64_t cap);

}  // namespace quorvel::platform
