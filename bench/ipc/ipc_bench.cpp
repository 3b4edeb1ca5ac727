// The IPC transport of the real program, driven over loopback: the round
// trip of a cheap command over one kept-alive connection beside a minimal
// Beast server that answers a fixed 200, requests per second with 8 clients,
// 2,000 connections opened at once, and the program's memory while a 4 GiB
// body is offered without a token.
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
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one Content-Length reply; `pending` keeps bytes of the next one.
bool read_reply(int fd, std::string& pending) {
  std::size_t end;
  char buf[16384];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  auto at = pending.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
  while (pending.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  bool ok = pending.compare(9, 3, "200") == 0;
  pending.erase(0, end + 4 + length);
  return ok;
}

// The floor: a Beast server that answers every request with a fixed 200.
class BaselineServer {
 public:
  BaselineServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stop_) return;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        std::thread([s = std::move(socket)]() mutable { serve(s); }).detach();
      }
    });
  }
  ~BaselineServer() {
    stop_ = true;
    ::close(connect_to(port_));
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(asio::ip::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Program {
 public:
  explicit Program(const fs::path& home) : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    auto binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel";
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

  long rss_kib() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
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

double requests_per_second(std::uint16_t port, const std::string& request, int clients, Clock::duration span) {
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
  return static_cast<double>(done) / std::chrono::duration<double>(span).count();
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

int main() {
  rlimit files{8192, 8192};
  ::setrlimit(RLIMIT_NOFILE, &files);
  auto home = fs::temp_directory_path() / fmt::format("quorvel-ipc-bench-{}", ::getpid());
  fs::remove_all(home);
  int status = 0;
  {
    Program program(home);
    if (!program.wait_ready()) {
      std::fprintf(stderr, "the program did not start (see %s)\n", (home / "stderr.log").c_str());
      return 1;
    }
    BaselineServer baseline;
    const std::string request = status_request(program.token());
    // ipc.json is written before the program's set-up work, which must not
    // weigh on the figures.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [median, p99] = round_trips(program.port(), request, 2000);
    auto [base_median, base_p99] = round_trips(baseline.port(), request, 2000);
    std::printf("IPC transport, loopback:\n");
    std::printf("  get_transcription_status, 2,000 sequential on one kept-alive connection:\n");
    std::printf("    program   median %8.1f us   p99 %8.1f us\n", median, p99);
    std::printf("    baseline  median %8.1f us   p99 %8.1f us   (minimal Beast server, fixed 200)\n", base_median,
                base_p99);
    std::printf("    ratio     %.2fx  (target <= 1.5x; median target < 100 us on an idle machine)\n",
                base_median > 0 ? median / base_median : 0.0);
    double rps = requests_per_second(program.port(), request, 8, std::chrono::seconds(2));
    double base_rps = requests_per_second(baseline.port(), request, 8, std::chrono::seconds(2));
    std::printf("  8 kept-alive clients: program %.0f requests/s, baseline %.0f requests/s\n", rps, base_rps);
    auto [answered, burst_p99] = burst(program.port(), request, 2000);
    std::printf("  2,000 connections at once: %d answered, p99 %.1f ms\n", answered, burst_p99 / 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long growth = rss_growth_for_huge_body(program);
    std::printf("  RSS growth while a 4 GiB body is offered without a token: %.1f MiB  (target < 16 MiB)\n",
                static_cast<double>(growth) / 1024);
    if (answered != 2000) status = 1;
  }
  fs::remove_all(home);
  return status;
}
