// Holding the local model program still, finding it, and seeing it die, for
// the tests that order several generations around one exchange.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "support/wait.h"

namespace quorvel::testing {

struct ProcessStat {
  char state = '?';  // 'T' stopped, 'Z' exited and not yet reaped
  pid_t parent = 0;
  std::string name;
};

inline std::optional<ProcessStat> process_stat(pid_t pid) {
  // Read with the plain calls: a process that ends between the open and the
  // read fails the read (ESRCH), which a file stream throws for.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(length));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> stat.state >> stat.parent;
  return stat;
}

// Waits (bounded) until the process is in `state`.
inline bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wait_until([&] {
    auto stat = process_stat(pid);
    return stat && stat->state == state;
  }, limit);
}

// The number of threads the process still has listed.
inline int thread_count(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// Waits (bounded) until the process has exited, reaped or not. Its first
// thread shows 'Z' while the others are still ending and its pipes are still
// open: only a lone zombie is done.
inline bool wait_until_dead(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wait_until([&] {
    auto stat = process_stat(pid);
    return !stat || (stat->state == 'Z' && thread_count(pid) <= 1);
  }, limit);
}

// The bytes written to the process's standard input that it has not read
// yet, through a descriptor of its own on the same pipe.
inline int unread_input(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0) bytes = 0;
  ::close(fd);
  return bytes;
}

// The first child of `parent` whose name starts with `prefix`.
inline std::optional<pid_t> child_named(pid_t parent, const std::string& prefix) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    auto stat = process_stat(pid);
    if (stat && stat->parent == parent && stat->name.starts_with(prefix) && stat->state != 'Z') {
      found = pid;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The process stopped (SIGSTOP) until resumed or destroyed: a request
// written meanwhile stays in flight, its reply cannot come.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = wait_for_state(pid_, 'T');
  }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

  bool stopped() const { return stopped_; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace quorvel::testing
