// Start-up of the real program at its first launch (private, empty HOME and
// XDG folders), side by side with an anchor: a bare Beast server in a program
// of its own that writes where it listens into a file, as the program writes
// ipc.json. In rounds that take turns, each is started and measured the same
// way: from the fork that execs it to the first answer over loopback (found
// through its file, polled every millisecond), then its resident memory once
// it has been idle for a while since the exec. Prints median [min, max] of
// each with the ratio to the anchor and its target, and the machine's load
// average before and after.
//
//   bench_startup [--rounds N] [--idle-seconds S] [program...]
//     program         the programs measured (default: the build's own); two
//                     builds given side by side take turns in the same rounds
//     --rounds        rounds of one start of each (default 5)
//     --idle-seconds  the wait from exec before the memory is read (default 10)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bare_http.h"
#include "base/format.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

namespace {

// Where a started server listens, from its info file once it is complete.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;  // the program's; the anchor has none
};

std::optional<Endpoint> read_endpoint(const fs::path& file, bool needs_token) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  Endpoint e;
  auto url = text.find("127.0.0.1:");
  if (url == std::string::npos) return std::nullopt;
  e.port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + url + 10, nullptr, 10));
  if (needs_token) {
    auto tok = text.find("\"token\":\"");
    if (tok == std::string::npos) return std::nullopt;
    auto end = text.find('"', tok + 9);
    if (end == std::string::npos) return std::nullopt;
    e.token = text.substr(tok + 9, end - tok - 9);
  }
  if (e.port == 0) return std::nullopt;
  return e;
}

// One request on a fresh connection; whether it was answered with a 200.
bool answered(const Endpoint& e, bool program) {
  const std::string request =
      program ? "POST /ipc/get_transcription_status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + e.token +
                    "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  int fd = connect_to(e.port);
  if (fd < 0) return false;
  std::string pending;
  bool ok = send_all(fd, request) && read_reply(fd, pending);
  ::close(fd);
  return ok;
}

// A field of /proc/<pid>/status or smaps_rollup ("VmRSS:", "Pss:"), in MiB.
double proc_mib(pid_t pid, const char* file, const char* field) {
  std::ifstream in(quorvel::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  return 0;
}

struct Sample {
  double first_answer_ms = 0, rss_mib = 0, pss_mib = 0;
};

struct Subject {
  const char* name;
  fs::path binary;
  bool program;  // the real program (ipc.json, token) rather than the anchor
};

// Starts the subject in `home` (created empty), measures one start, ends it.
std::optional<Sample> measure(const Subject& subject, const fs::path& home, std::chrono::duration<double> idle) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path info = subject.program ? home / "data" / "ai.vindrel.quorvel" / "ipc.json" : home / "anchor.json";
  const fs::path log = home / "stderr.log";
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::unsetenv("QUORVEL_IPC_PORT");
    if (!std::freopen(log.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    if (subject.program) {
      ::execl(subject.binary.c_str(), subject.binary.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(subject.binary.c_str(), subject.binary.c_str(), info.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  std::optional<Sample> sample;
  const auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto endpoint = read_endpoint(info, subject.program);
    if (endpoint && answered(*endpoint, subject.program)) {
      sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (sample) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(idle));
    sample->rss_mib = proc_mib(pid, "status", "VmRSS:");
    sample->pss_mib = proc_mib(pid, "smaps_rollup", "Pss:");
  } else {
    std::fprintf(stderr, "%s gave no answer within 60 s (see %s)\n", subject.name, log.c_str());
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 10'000 && !ended; ++i) {
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return sample;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// The 1, 5 and 15 minute load averages.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return quorvel::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

void report(const char* figure, const char* unit, const std::vector<Sample>& ours, const std::vector<Sample>& bare,
            double Sample::*field, std::optional<double> target) {
  std::vector<double> mine, theirs, ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    mine.push_back(ours[i].*field);
    theirs.push_back(bare[i].*field);
    if (bare[i].*field > 0) ratios.push_back(ours[i].*field / bare[i].*field);
  }
  const Spread m = spread(mine), t = spread(theirs);
  const double ratio = t.median > 0 ? m.median / t.median : 0;
  std::string verdict = "(no target)";
  if (target) verdict = quorvel::format("(target <= {:.0f}x)  {}", *target, ratio <= *target ? "met" : "MISSED");
  const Spread r = ratios.empty() ? Spread{} : spread(ratios);
  std::printf("  %-26s program %7.1f [%7.1f, %7.1f] %-3s | anchor %6.1f [%6.1f, %6.1f]  ratio %.2fx [%.2f, %.2f]  %s\n",
              figure, m.median, m.min, m.max, unit, t.median, t.min, t.max, ratio, r.min, r.max, verdict.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double idle_seconds = 10;
  std::vector<fs::path> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idle_seconds = std::max(0.0, std::atof(argv[++i]));
    } else if (!arg.starts_with("--")) {
      programs.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: bench_startup [--rounds N] [--idle-seconds S] [program...]\n");
      return 2;
    }
  }
  if (programs.empty()) programs.push_back(fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvel");
  std::vector<Subject> subjects;
  for (const auto& program : programs) subjects.push_back({program.c_str(), program, true});
  subjects.push_back({"the anchor", QUORVEL_BENCH_STARTUP_ANCHOR, false});
  const fs::path scratch = fs::temp_directory_path() / quorvel::format("quorvel-startup-bench-{}", ::getpid());
  fs::remove_all(scratch);
  const std::string load_before = load_average();
  std::vector<std::vector<Sample>> samples(subjects.size());
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    // Each round starts with the next subject, so a change in the machine's
    // load weighs on all alike.
    for (std::size_t k = 0; k < subjects.size() && status == 0; ++k) {
      const std::size_t which = (round + k) % subjects.size();
      const Subject& subject = subjects[which];
      auto sample = measure(subject, scratch / quorvel::format("{}-{}", round, which),
                            std::chrono::duration<double>(idle_seconds));
      if (!sample) status = 1;
      else samples[which].push_back(*sample);
    }
  }
  if (status == 0) {
    std::printf("Start-up at first launch, %d rounds taking turns with a bare Beast server, median [min, max]; "
                "load average %s before, %s after:\n",
                rounds, load_before.c_str(), load_average().c_str());
    const std::string idle = quorvel::format("{:g} s", idle_seconds);
    const std::vector<Sample>& bare = samples.back();
    for (std::size_t p = 0; p < programs.size(); ++p) {
      std::printf(" %s\n", programs[p].c_str());
      report("exec -> first answer", "ms", samples[p], bare, &Sample::first_answer_ms, 2.0);
      report(("idle RSS after " + idle).c_str(), "MiB", samples[p], bare, &Sample::rss_mib, 3.0);
      report(("idle PSS after " + idle).c_str(), "MiB", samples[p], bare, &Sample::pss_mib, std::nullopt);
    }
  }
  fs::remove_all(scratch);
  return status;
}
