// The real program's IPC door under a neighbour that holds connections
// without the token: the program's own calls still get through, and the log
// is not flooded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;
using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Our own soft descriptor limit raised to the hard one, for the time of a test.
class OpenFiles {
 public:
  OpenFiles() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t soft() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

// Holds `count` silent connections to the port; with `reopen`, each one the
// server closes is opened again at once.
class Hog {
 public:
  Hog(std::uint16_t port, int count, bool reopen) : port_(port), reopen_(reopen) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~Hog() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(epoll_);
  }
  int open_count() const { return static_cast<int>(held_.load()); }
  long reopened() const { return reopened_.load(); }

 private:
  void open_one() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    open_.insert(fd);
    ++held_;
  }

  void run() {
    epoll_event events[256];
    int missing = 0;  // connections that could not be opened again yet
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.erase(fd);
        --held_;
        if (reopen_) ++missing;
      }
      for (int tries = missing; tries > 0; --tries) {
        const auto before = held_.load();
        open_one();
        if (held_.load() > before) {
          --missing;
          ++reopened_;
        }
      }
    }
  }

  std::uint16_t port_;
  bool reopen_;
  int epoll_ = -1;
  std::unordered_set<int> open_;  // hog thread once it runs
  std::atomic<long> held_{0};
  std::atomic<long> reopened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// More silent connections than the program has slots, each reopened as soon
// as it is closed: the calls with the token all get through.
TEST(IpcSlots, ConnectionsWithoutTheTokenCannotShutOutTheProgramsOwnCalls) {
  OpenFiles files;
  ASSERT_GE(files.soft(), 4400u) << "the test needs room for its connections";
  RunningProgram program(quorvel::framework::testing::fresh_dir("ipc-slots"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  {
    Hog hog(port_of(program.url()), 4200, true);
    // Past the program's 4,096 slots, and past the silent connections' time-out.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (hog.reopened() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(hog.reopened(), 200) << program.log();
    int succeeded = 0;
    for (int i = 0; i < 30; ++i) succeeded += program.call("get_transcription_status").first == 200;
    EXPECT_EQ(succeeded, 30);
    EXPECT_GE(hog.open_count(), 4000);
  }
  const std::string log = program.log();
  EXPECT_NE(log.find("All 4096 IPC connection slots are taken: closed the oldest connection without the token"),
            std::string::npos)
      << log.substr(0, 4000);
  // Rate-limited: a handful of lines, not one per closed connection.
  EXPECT_LE(count_of(log, "IPC connection slots are taken"), 10u);
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// With a hard limit of 1,024 descriptors and more silent connections than
// that, the failing accepts are reported now and then, not every 50 ms, and
// the silent connections' time-out lets a call with the token through.
TEST(IpcSlots, AFullDescriptorTableDoesNotFloodTheLog) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks every virtual call's object, and it
  // reads the object through a pipe it opens for the purpose: with the
  // table full that fails, and the check reports a sound object as broken.
  GTEST_SKIP() << "the undefined-behaviour checks need a free descriptor";
#endif
  OpenFiles files;
  RunningProgram program(quorvel::framework::testing::fresh_dir("ipc-nofile"), {}, [] {
    rlimit low{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(120);
  });
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::string accept_failed = "Failed to accept an IPC connection: Too many open files";
  Hog hog(port_of(program.url()), 1100, false);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (program.log().find(accept_failed) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(program.log().find(accept_failed), std::string::npos) << program.log();
  // The time-out closes the silent ones: a call gets a descriptor again.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(program.call("get_transcription_status", "", 30s).first, 200) << program.log();
  const auto waited = std::chrono::steady_clock::now() - started;
  // A window of at least two seconds in which the old server logged about
  // forty lines.
  if (waited < 2s) std::this_thread::sleep_for(2s - waited);
  EXPECT_LE(count_of(program.log(), accept_failed), 2u) << program.log();
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

}  // namespace
