// The IPC transport of the real program, driven over loopback, side by side
// with an anchor: a bare Beast server in a process of its own that answers
// every request with the same fixed reply from one I/O thread, as the
// program's transport has one. In rounds, each measuring the program and the
// anchor one after the other (which goes first alternates): the round trip
// of a cheap command over one kept-alive connection (p50, p99), requests per
// second with 8 and 64 kept-alive clients and the server's CPU time per
// call. Each row's ratio is the median over the rounds of the program's
// figure over the anchor's of the same round, with its target, once on the
// machine as found and once with every core kept busy; each row names the
// load average its setting started and ended at. Beside each ratio, the same
// ratio of a second anchor process over the first, measured in the same
// rounds: what the row reads for two identical servers, its noise. Then 2,000 connections opened at
// once, and the program's memory while a 4 GiB body is offered without a
// token.
//
//   bench_ipc [program]     the program measured (default: the build's own)
//   bench_ipc --anchor      only the anchor, in this process; prints its port
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../bare_http.h"
#include "../bench_support.h"
#include "base/format.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quorvel::bench;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

const char* const kFixedReply = R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})";

// The anchor's process; started before this one has any thread.
class Anchor {
 public:
  Anchor() {
    int ports[2];
    if (::pipe(ports) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      serve([&](std::uint16_t port) {
        (void)!::write(ports[1], &port, sizeof port);
        ::close(ports[1]);
      });
      ::_exit(0);
    }
    ::close(ports[1]);
    if (::read(ports[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(ports[0]);
  }
  ~Anchor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Serves on a free port until killed; `listening` is told the port first.
  template <class F>
  static void serve(F listening) {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(asio::socket_base::max_listen_connections);
    listening(acceptor.local_endpoint().port());
    anchor_accept(acceptor, kFixedReply);
    io.run();
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Every core kept busy by a spinning process of its own while it lives.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

class Program {
 public:
  Program(const fs::path& home, const fs::path& binary) : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      unsetenv("QUORVEL_IPC_PORT");
      freopen((home / "stderr.log").c_str(), "w", stderr);
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool wait_ready() {
    auto info = home_ / "data" / "ai.vindrel.quorvel" / "ipc.json";
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(info);
      std::stringstream s;
      s << in.rdbuf();
      std::string text = s.str();
      auto url = text.find("127.0.0.1:"), tok = text.find("\"token\":\"");
      if (url != std::string::npos && tok != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(url + 10)));
        token_ = text.substr(tok + 9, 64);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  long rss_kib() const {
    std::ifstream in(quorvel::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

std::string status_request(const std::string& token) {
  return "POST /ipc/get_transcription_status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
}

// Median and p99 of `count` sequential requests on one connection.
std::pair<double, double> round_trips(std::uint16_t port, const std::string& request, int count) {
  int fd = connect_to(port);
  std::string pending;
  std::vector<double> times;
  for (int i = 0; i < count + 50; ++i) {
    auto start = Clock::now();
    if (!send_all(fd, request) || !read_reply(fd, pending)) break;
    if (i >= 50) times.push_back(micros(Clock::now() - start));  // after a warm-up
  }
  ::close(fd);
  if (static_cast<int>(times.size()) != count) std::printf("  (only %zu of %d round trips succeeded)\n", times.size(), count);
  return {percentile(times, 0.5), percentile(times, 0.99)};
}

// Requests per second that `clients` kept-alive clients get answered.
double requests_per_second(std::uint16_t port, const std::string& request, int clients, Clock::duration span,
                           long* answered = nullptr) {
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  auto end = Clock::now() + span;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      int fd = connect_to(port);
      std::string pending;
      long mine = 0;
      while (Clock::now() < end && send_all(fd, request) && read_reply(fd, pending)) ++mine;
      done += mine;
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  if (answered) *answered = done;
  return static_cast<double>(done) / std::chrono::duration<double>(span).count();
}

struct Figures {
  double p50 = 0, p99 = 0, cpu_per_call = 0, rps8 = 0, rps64 = 0;
};

// One round of every figure against the server at `port`, run by process `pid`.
Figures measure(pid_t pid, std::uint16_t port, const std::string& request) {
  Figures f;
  std::tie(f.p50, f.p99) = round_trips(port, request, 2000);
  long answered = 0;
  const double cpu_before = quorvel::bench::process_cpu_seconds(pid);
  f.rps8 = requests_per_second(port, request, 8, std::chrono::milliseconds(1500), &answered);
  const double cpu_spent = quorvel::bench::process_cpu_seconds(pid) - cpu_before;
  f.cpu_per_call = answered > 0 ? cpu_spent * 1e6 / static_cast<double>(answered) : 0;
  f.rps64 = requests_per_second(port, request, 64, std::chrono::milliseconds(1500));
  return f;
}

double median_of(const std::vector<Figures>& rounds, double Figures::*figure) {
  std::vector<double> values;
  for (const auto& r : rounds) values.push_back(r.*figure);
  return percentile(values, 0.5);
}

// The 1-minute load average, as uptime prints it.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Rounds of the program beside the anchor; per row the median of the
// rounds' ratios, with their range and the medians of the figures.
// The median of a's figure over b's, round by round, with the lowest and
// highest.
struct Ratio {
  double median, lowest, highest;
};
Ratio round_ratios(const std::vector<Figures>& a, const std::vector<Figures>& b, double Figures::*figure) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < a.size(); ++round) {
    const double theirs = b[round].*figure;
    ratios.push_back(theirs > 0 ? a[round].*figure / theirs : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  return {percentile(ratios, 0.5), ratios.front(), ratios.back()};
}

// `tag` starts each row, so a row read alone still names its setting.
void compare(const char* setting, const char* tag, Program& program, const Anchor& anchor, const Anchor& second,
             const std::string& request) {
  constexpr int kRounds = 5;
  const double load_before = load_average();
  std::vector<Figures> ours, bare, control;
  for (int round = 0; round < kRounds; ++round) {
    // Who goes first turns with the round.
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: ours.push_back(measure(program.pid(), program.port(), request)); break;
        case 1: bare.push_back(measure(anchor.pid(), anchor.port(), request)); break;
        default: control.push_back(measure(second.pid(), second.port(), request)); break;
      }
    }
  }
  const double load_after = load_average();
  std::printf("  %s, load average %.1f -> %.1f (%d rounds; ratio: median over the rounds of program / anchor of "
              "the same round, [lowest-highest]; figures: medians, program | anchor):\n",
              setting, load_before, load_after, kRounds);
  struct Row {
    const char* name;
    double Figures::*figure;
    const char* unit;
    bool at_most;  // the ratio must stay at or below the target, else at or above it
    double target;
  };
  const Row rows[] = {
      {"round trip p50", &Figures::p50, "us", true, 1.3},
      {"round trip p99", &Figures::p99, "us", true, 2.0},
      {"server CPU per call, 8 clients", &Figures::cpu_per_call, "us", true, 1.5},
      {"throughput, 8 kept-alive clients", &Figures::rps8, "req/s", false, 0.8},
      {"throughput, 64 kept-alive clients", &Figures::rps64, "req/s", false, 0.8},
  };
  for (const auto& row : rows) {
    const Ratio r = round_ratios(ours, bare, row.figure);
    const Ratio noise = round_ratios(control, bare, row.figure);
    const bool met = row.at_most ? r.median <= row.target : r.median >= row.target;
    std::printf("    %-10s %-34s %10.1f | %10.1f %-5s  ratio %.2fx [%.2f-%.2f]  (target %s %.1fx)  %s  "
                "(load %.1f-%.1f; second anchor / anchor %.2fx [%.2f-%.2f])\n",
                tag, row.name, median_of(ours, row.figure), median_of(bare, row.figure), row.unit, r.median, r.lowest,
                r.highest, row.at_most ? "<=" : ">=", row.target, met ? "met" : "MISSED", load_before, load_after,
                noise.median, noise.lowest, noise.highest);
  }
}

// Opens `count` connections, sends a request on each, then waits for every
// reply (at most 60 s); answers the count answered and the p99 latency.
std::pair<int, double> burst(std::uint16_t port, const std::string& request, int count) {
  struct Conn {
    int fd;
    Clock::time_point sent;
    std::string pending;
    bool done = false;
  };
  std::vector<Conn> conns;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    conns.push_back({fd, start, {}});
  }
  // Every request goes out as soon as its connection is up.
  std::vector<bool> sent(conns.size(), false);
  std::vector<double> latencies;
  int answered = 0;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (answered < count && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].done) continue;
      fds.push_back({conns[i].fd, static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      auto& c = conns[index[k]];
      if (!fds[k].revents) continue;
      if (!sent[index[k]]) {
        ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        sent[index[k]] = true;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.pending.append(buf, static_cast<std::size_t>(n));
      auto end = c.pending.find("\r\n\r\n");
      if (end != std::string::npos || n <= 0) {
        c.done = true;
        if (end != std::string::npos && c.pending.compare(9, 3, "200") == 0) {
          ++answered;
          latencies.push_back(micros(Clock::now() - start));
        }
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  return {answered, percentile(latencies, 0.99)};
}

// Offers a 4 GiB body without a token as fast as the program takes it and
// answers the largest growth of the program's resident memory, in KiB.
long rss_growth_for_huge_body(Program& program) {
  long before = program.rss_kib();
  int fd = connect_to(program.port());
  std::string head = "POST /ipc/get_transcription_status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4294967296\r\n\r\n";
  send_all(fd, head);
  std::string block(1 << 20, 'x');
  long peak = before;
  std::uint64_t sent = 0;
  auto end = Clock::now() + std::chrono::seconds(20);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (sent < (4ull << 30) && Clock::now() < end) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN) break;  // refused and closed: the point
    if (n > 0) sent += static_cast<std::uint64_t>(n);
    peak = std::max(peak, program.rss_kib());
  }
  ::close(fd);
  peak = std::max(peak, program.rss_kib());
  std::printf("  (%.1f MiB of the body were taken before the close)\n", static_cast<double>(sent) / (1 << 20));
  return peak - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--anchor") {
    // The anchor alone in this process, for a profiler or a tracer.
    Anchor::serve([](std::uint16_t port) {
      std::printf("%u\n", port);
      std::fflush(stdout);
    });
    return 0;
  }
  // Forked before any thread of ours exists.
  Anchor anchor;
  Anchor second;
  if (anchor.port() == 0 || second.port() == 0) {
    std::fprintf(stderr, "the anchor server did not start\n");
    return 1;
  }
  rlimit files{8192, 8192};
  ::setrlimit(RLIMIT_NOFILE, &files);
  const fs::path binary =
      argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel";
  auto home = fs::temp_directory_path() / quorvel::format("quorvel-ipc-bench-{}", ::getpid());
  fs::remove_all(home);
  int status = 0;
  {
    Program program(home, binary);
    if (!program.wait_ready()) {
      std::fprintf(stderr, "the program did not start (see %s)\n", (home / "stderr.log").c_str());
      return 1;
    }
    const std::string request = status_request(program.token());
    // ipc.json is written before the program's set-up work, which must not
    // weigh on the figures.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("IPC transport, loopback, get_transcription_status (%s):\n", binary.c_str());
    compare("machine as found", "as found", program, anchor, second, request);
    {
      BusyCores busy;
      const std::string setting =
          quorvel::format("every core busy ({} spinning processes)", std::max(1u, std::thread::hardware_concurrency()));
      compare(setting.c_str(), "cores busy", program, anchor, second, request);
    }
    auto [answered, burst_p99] = burst(program.port(), request, 2000);
    std::printf("  2,000 connections at once: %d answered, p99 %.1f ms  (target: all answered)  %s\n", answered,
                burst_p99 / 1000, answered == 2000 ? "met" : "MISSED");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double growth = static_cast<double>(rss_growth_for_huge_body(program)) / 1024;
    std::printf("  RSS growth while a 4 GiB body is offered without a token: %.1f MiB  (target < 16 MiB)  %s\n",
                growth, growth < 16 ? "met" : "MISSED");
    if (answered != 2000) status = 1;
  }
  fs::remove_all(home);
  return status;
}
