/*
 * Starts child processes with posix_spawn, carries bytes to and from them over pipes, and collects
 * their exit status. Child::spawn resolves the program, builds pipes, argument vector and
 * environment, and hands the parent's pipe ends to a State that the Child owns. Each reap through
 * a Child goes through State::reap_locked under the State's mutex, so that waiting and killing
 * from different threads agree on whether the pid is still ours. run_process drives a whole run
 * from one poll loop, then waits for the exit and kills the child if the limit passes first.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/os_error.h"

extern char** environ;

namespace quorvel::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProcessLogTarget = "quorvel::platform::process";

// Resets the caller's variable, so a second call does nothing. Child::spawn relies on this when
// close_all runs after the child's ends are already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds for poll() until the deadline: -1 without one, never negative.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the caller's loop spin until
  // the deadline.
  auto left = std::chrono::ceil<Millis>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // Kept within an int. A wait cut short here, after some eleven days, is no timeout: the callers
  // compare the clock with the deadline before they give up.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// A write to a pipe whose reader has gone must be an error value, not a
// signal that ends the program. Children get the default action back.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default action is replaced, so a handler that the program has installed stays in
    // place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Answers -1 when the kernel or its headers have no pidfds; Child::wait_for then checks at short
// intervals instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// posix_spawn on a thread of its own whose nice value is lowered first: on
// Linux the nice value belongs to the thread and a child inherits its
// spawning thread's, so the child runs at that priority from its first
// instruction. Lowering it on the child after the spawn would let the child
// start at ours, and a thread's nice value cannot be raised back without
// privilege, so the caller's own thread is never lowered.
struct NiceSpawn {
  // Borrowed from Child::spawn, which joins the thread before these go out of scope.
  const char* path;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
  // Results, written by the thread and read only after the join, so they need no lock.
  pid_t pid = -1;
  int rc = 0;
  int nice_error = 0;
};

void* spawn_below_normal(void* arg) {
  auto* job = static_cast<NiceSpawn*>(arg);
  // The value is absolute, not a step: from nice 15, setting 10 would be a raise and fails without
  // privilege. A failure is only noted, and the child then starts at the inherited value.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kBelowNormalNice) != 0)
    job->nice_error = errno;
  // posix_spawn returns its error number instead of setting errno.
  job->rc = ::posix_spawn(&job->pid, job->path, job->actions, job->attr, job->argv, job->envp);
  return nullptr;
}

}  // namespace

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // Inherited entries whose name is overridden are left out before the overrides are appended, so
  // PATH=/bin with an override of PATH to /opt/bin gives the one entry PATH=/opt/bin.
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

// ---- ExitStatus ----

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal_ = WTERMSIG(status);
  return s;
}

std::string ExitStatus::to_string() const {
  if (code_) return quorvel::format("exit status: {}", *code_);
  if (signal_) {
    // Gives the name without its prefix ("KILL" for 9), or null for a number that has no name.
    const char* abbrev = sigabbrev_np(*signal_);
    if (abbrev) return quorvel::format("signal: {} (SIG{})", *signal_, abbrev);
    return quorvel::format("signal: {}", *signal_);
  }
  return "unknown exit status";
}

// ---- pipes ----

ReadPipe::~ReadPipe() { close_fd(fd_); }

// Waits in poll first, because a read on a blocking pipe could not keep a deadline. The buffer
// must not be empty: reading zero bytes answers 0, which callers take as the end of the stream.
Result<std::optional<size_t>> ReadPipe::read(std::span<char> buf, std::optional<Deadline> deadline) {
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error_text());
    }
    if (ready == 0) {
      if (deadline && std::chrono::steady_clock::now() < *deadline) continue;
      // None means that nothing came in time and the stream is still open, unlike a count of 0.
      return std::optional<size_t>{};
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err(last_os_error_text());
    }
    return std::optional<size_t>(static_cast<size_t>(n));
  }
}

WritePipe::~WritePipe() { close_fd(fd_); }

// A write may take only part of the data, so the rest is retried. There is no deadline: a reader
// that leaves the pipe full holds the caller here.
Status WritePipe::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Err(last_os_error_text());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

LineReader::LineReader(std::unique_ptr<ReadPipe> pipe, size_t buffer_size, size_t max_line)
    : pipe_(std::move(pipe)), buffer_size_(buffer_size), max_line_(max_line) {}

Result<LineReader::Line> LineReader::read_line(std::optional<Deadline> deadline) {
  while (true) {
    size_t nl = buffer_.find('\n', scanned_);
    // After "ab" without a line feed, the next search starts at index 2. Once a line is found the
    // count returns to 0, because the bytes behind it move to the front unsearched.
    scanned_ = nl == std::string::npos ? buffer_.size() : 0;
    const size_t length = nl == std::string::npos ? buffer_.size() : nl;
    // Checked before the line feed has arrived too, so an endless line cannot grow the buffer
    // without bound. With a maximum of 4, "abcd" passes and "abcde" fails.
    if (max_line_ != 0 && length > max_line_) {
      // The swap also releases the memory, which clear() may keep.
      std::string().swap(buffer_);
      scanned_ = 0;
      return Errf("line longer than {} bytes", max_line_);
    }
    if (nl != std::string::npos) {
      Line line{Line::kText, buffer_.substr(0, nl)};
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return Line{Line::kEnd, {}};
      Line line{Line::kText, std::move(buffer_)};
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    std::string chunk(buffer_size_, '\0');
    auto n = TRY(pipe_->read(chunk, deadline));
    // A partial line stays in the buffer, and the next call goes on with it.
    if (!n) return Line{Line::kTimedOut, {}};
    if (*n == 0) {
      ended_ = true;
    } else {
      buffer_.append(chunk.data(), *n);
    }
  }
}

// ---- Child ----

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  // Guards status, and keeps a reap from slipping in between the check and the signal in kill().
  std::mutex mutex;
  // Set once, by the reap. From then on the kernel may give the pid to another process, so it must
  // not be signalled or waited for.
  std::optional<ExitStatus> status;
  std::unique_ptr<WritePipe> stdin_pipe;
  std::unique_ptr<ReadPipe> stdout_pipe;
  std::unique_ptr<ReadPipe> stderr_pipe;

  ~State() { close_fd(pidfd); }

  // Reaps without blocking; the caller holds the mutex.
  Result<bool> reap_locked() {
    if (status) return true;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Err(last_os_error_text());
    if (r == 0) return false;
    status = ExitStatus::from_wait_status(raw);
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  // A moved-from Child has no state; the other methods do not test for this and must not be called
  // on it.
  if (!state_) return;
  // Closed before the reap, so a child reading stdin sees its end and one writing to us gets an
  // error instead of blocking on a full pipe.
  state_->stdin_pipe.reset();
  state_->stdout_pipe.reset();
  state_->stderr_pipe.reset();
  {
    // The lock must end before the State, which holds the mutex, moves to the thread.
    std::lock_guard lock(state_->mutex);
    auto reaped = state_->reap_locked();
    if (!reaped || *reaped) return;
  }
  // Still running: someone must collect its exit status so no zombie stays.
  std::thread([state = std::move(state_)] {
    // The thread is now the State's sole owner, so it can block in waitpid without the mutex.
    int raw = 0;
    while (::waitpid(state->pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

pid_t Child::pid() const { return state_->pid; }
// Null for a stream that was not piped or was taken before. The caller owns the pipe, which may
// outlive the Child.
std::unique_ptr<WritePipe> Child::take_stdin() { return std::move(state_->stdin_pipe); }
std::unique_ptr<ReadPipe> Child::take_stdout() { return std::move(state_->stdout_pipe); }
std::unique_ptr<ReadPipe> Child::take_stderr() { return std::move(state_->stderr_pipe); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (TRY(state_->reap_locked())) return state_->status;
  return std::optional<ExitStatus>{};
}

Result<std::optional<ExitStatus>> Child::wait_for(Millis limit) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto done = TRY(try_wait())) return done;
    // A pidfd turns readable when the process ends. The mutex is not held during the poll, so
    // another thread can call kill() meanwhile.
    if (state_->pidfd >= 0) {
      pollfd p{state_->pidfd, POLLIN, 0};
      int ready = ::poll(&p, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return Err(last_os_error_text());
      // One last look, since the child may have ended just as the poll ran out.
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return try_wait();
    } else {
      // Without pidfds: look again after a short pause.
      if (std::chrono::steady_clock::now() >= deadline) return try_wait();
      // A limit below 5 ms shortens the pause: 2 ms sleeps for 2, not 5.
      std::this_thread::sleep_for(std::min<Millis>(Millis(5), limit));
    }
  }
}

Result<ExitStatus> Child::wait() {
  while (true) {
    // Repeats in bounded rounds, since adding the largest Millis to the clock's time would
    // overflow.
    if (auto done = TRY(wait_for(Millis(1'000'000)))) return *done;
  }
}

Status Child::kill() {
  // Held until the signal is sent, so no other thread can reap the child and free its pid in
  // between.
  std::lock_guard lock(state_->mutex);
  if (TRY(state_->reap_locked())) return Ok();
  // Not yet reaped, so the pid still names our child.
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return Err(last_os_error_text());
  // The signal is only sent here; wait() must still collect the status.
  return Ok();
}

Result<fs::path> find_program(std::string_view program) {
  if (program.empty()) return Err(os_error_text(ENOENT));
  if (program.find('/') != std::string_view::npos) {
    if (program.front() != '/') {
      return Errf("refusing the relative program path {}: only absolute paths or PATH names",
                  program);
    }
    if (::access(std::string(program).c_str(), X_OK) != 0) return Err(last_os_error_text());
    return fs::path(program);
  }
  const char* path_env = std::getenv("PATH");
  // The default serves only an unset PATH. An empty one has no usable entry and ends in "not
  // found".
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries would search the working folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / program;
      std::error_code ec;
      // Directories can pass the X_OK test too, so the file type is checked as well.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err(os_error_text(ENOENT));
}

Result<Child> Child::spawn(const ProcessOptions& options) {
  // Looked up on this process's PATH; a PATH in options.env reaches the child but does not affect
  // the search.
  fs::path path = TRY(find_program(options.program));
  ignore_sigpipe_once();

  auto state = std::make_unique<State>();
  // [0]: child's end, [1]: parent's end, per standard stream.
  std::array<std::array<int, 2>, 3> ends{{{-1, -1}, {-1, -1}, {-1, -1}}};
  auto close_all = [&] {
    for (auto& e : ends) {
      close_fd(e[0]);
      close_fd(e[1]);
    }
  };
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int fds[2];
    // Close-on-exec keeps a child that another thread starts meanwhile from inheriting these ends;
    // its copy of a write end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      auto error = last_os_error_text();
      close_all();
      return Err(error);
    }
    // pipe: fds[0] reads, fds[1] writes. stdin's child end is the read end.
    ends[i] = i == 0 ? std::array<int, 2>{fds[0], fds[1]} : std::array<int, 2>{fds[1], fds[0]};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    // Inherit adds no action, so the child shares our stream.
    if (modes[i] == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, ends[i][0], i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Nothing of ours beyond the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. The empty mask and the full default set undo
  // both, including our ignored SIGPIPE.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // Pointers are taken only once the store is complete: growing it could move the strings and
  // leave them dangling. The same holds for envp.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.below_normal_priority) {
    NiceSpawn job{path.c_str(), &actions, &attr, argv.data(), envp.data()};
    pthread_t spawner;
    rc = ::pthread_create(&spawner, nullptr, spawn_below_normal, &job);
    if (rc == 0) {
      ::pthread_join(spawner, nullptr);
      rc = job.rc;
      pid = job.pid;
      if (rc == 0 && job.nice_error != 0)
        log::warn(kProcessLogTarget, "could not lower the priority of {}: {}", options.program,
                  os_error_text(job.nice_error));
    }
  } else {
    rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go: while we held the write end of its stdout, reading
  // would never reach the end.
  for (auto& e : ends) close_fd(e[0]);
  if (rc != 0) {
    close_all();
    return Err(os_error_text(rc));
  }

  state->pid = pid;
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  state->pidfd = open_pidfd(pid);
  if (ends[0][1] >= 0) state->stdin_pipe = std::make_unique<WritePipe>(ends[0][1]);
  if (ends[1][1] >= 0) state->stdout_pipe = std::make_unique<ReadPipe>(ends[1][1]);
  if (ends[2][1] >= 0) state->stderr_pipe = std::make_unique<ReadPipe>(ends[2][1]);

  return Child(std::move(state));
}

Result<ProcessOutput> run_process(const ProcessOptions& options, std::string_view input,
                                  std::optional<Millis> limit) {
  Child child = TRY(Child::spawn(options));
  std::optional<Deadline> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;

  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  // Being writable promises room for some bytes, not for the whole input. A blocking write could
  // stall here while the child waits for us to drain its output.
  if (in) fcntl(in->fd(), F_SETFL, fcntl(in->fd(), F_GETFL) | O_NONBLOCK);
  if (in && input.empty()) in.reset();

  ProcessOutput result;
  std::array<char, 65536> buf;
  // Feed stdin and drain both outputs in one loop, so a child that fills one
  // pipe before reading another never waits on us.
  while (in || out || err) {
    // Built anew each round, because finished pipes drop out.
    std::vector<pollfd> fds;
    if (in) fds.push_back({in->fd(), POLLOUT, 0});
    if (out) fds.push_back({out->fd(), POLLIN, 0});
    if (err) fds.push_back({err->fd(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      auto error = last_os_error_text();
      (void)child.kill();
      (void)child.wait();
      return Err(error);
    }
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (in && p.fd == in->fd()) {
        ssize_t n = ::write(p.fd, input.data(), input.size());
        // If the pipe takes 65536 of 100000 bytes, the other 34464 wait for a later round.
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        // A child that stops reading (EPIPE) just gets no more input.
        if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
        continue;
      }
      // Either output may already be closed, hence the null test before comparing descriptors. The
      // address then tells which text gets the bytes.
      auto& pipe = out && p.fd == out->fd() ? out : err;
      std::string& text = &pipe == &out ? result.stdout_text : result.stderr_text;
      ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n > 0) {
        text.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end comes only when every holder of the write end has closed it, so a grandchild
        // that keeps stdout open keeps this loop going after the child has ended.
        pipe.reset();
      }
    }
  }
  in.reset();

  if (!result.timed_out) {
    if (deadline) {
      // Closed outputs do not mean that the child has ended. It gets what is left of the limit: 15
      // s of 60 when the output ended after 45.
      auto left = std::chrono::ceil<Millis>(*deadline - std::chrono::steady_clock::now());
      if (auto status = TRY(child.wait_for(std::max(left, Millis(0))))) {
        result.status = *status;
        return result;
      }
      result.timed_out = true;
    } else {
      result.status = TRY(child.wait());
      return result;
    }
  }
  // Output read so far stays in the result. A child that ends just before the signal keeps its own
  // exit code, with timed_out still set.
  TRY(child.kill());
  result.status = TRY(child.wait());
  return result;
}

Result<std::uint64_t> raise_open_file_limit(std::uint64_t cap) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Errf("Failed to read the open file limit: {}", os_error_text(errno));
  // A hard limit of 4096 with a cap of 65536 gives 4096; one of 524288 gives 65536.
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? cap : std::min<rlim_t>(limit.rlim_max, cap);
  // A soft limit that is already higher, or unlimited, is left alone.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return Errf("Failed to raise the open file limit to {}: {}", wanted, os_error_text(errno));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quorvel::platform
