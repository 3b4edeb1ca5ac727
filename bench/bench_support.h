// Small helpers the benchmarks share: a scratch folder removed afterwards, a
// check that ends the run on a failed step, and a reporter that keeps each
// run's time for the ratios printed after the table.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/format.h"

namespace quorvel::bench {

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / quorvel::format("quorvel-bench-{}-{}", rd(), rd());
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when absent.
inline double rss_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  }
  return 0;
}

// The CPU times of one /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file,
// in seconds: its own (utime + stime, fields 14-15) and its reaped
// children's (cutime + cstime, 16-17), with the command name, which may hold
// spaces. All zero when it cannot be read.
struct StatTimes {
  double own = 0;
  double children = 0;
  std::string name;
};

inline StatTimes stat_times(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StatTimes times;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return times;
  times.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt
  for (int i = 0; i < 11; ++i) rest >> field;
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0;
  rest >> utime >> stime >> cutime >> cstime;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  times.own = static_cast<double>(utime + stime) / tick;
  times.children = static_cast<double>(cutime + cstime) / tick;
  return times;
}

// CPU time (user + system) of process `pid` so far, in seconds; 0 when it
// cannot be read.
inline double process_cpu_seconds(pid_t pid) { return stat_times(quorvel::format("/proc/{}/stat", pid)).own; }

inline void check(bool ok, std::string_view what) {
  if (!ok) {
    quorvel::print(stderr, "{} failed\n", what);
    std::exit(1);
  }
}

// Initializes the library with the repetitions of all benchmarks taking
// turns, so runs that are compared pair by pair saw the same load; a flag
// given on the command line still wins.
inline void initialize_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        // Repetitions are kept under the name without "/repeats:N".
        auto name = run.run_name;
        name.repetitions.clear();
        repetitions_[name.str()].push_back({run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The run's time in its unit, or 0 when it did not run.
  double time_of(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }
  // Every repetition's real (or CPU) time, in the order they were reported.
  std::vector<double> times_of(const std::string& name, bool cpu = false) const {
    std::vector<double> times;
    if (auto found = repetitions_.find(name); found != repetitions_.end())
      for (const auto& [real, cpu_time] : found->second) times.push_back(cpu ? cpu_time : real);
    return times;
  }
  // a's time over b's for each repetition of both (the i-th with the i-th,
  // so each ratio compares runs made under the same load), sorted.
  std::vector<double> paired_ratios(const std::string& a, const std::string& b, bool cpu = false) const {
    const auto x = times_of(a, cpu);
    const auto y = times_of(b, cpu);
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
      if (x[i] > 0 && y[i] > 0) ratios.push_back(x[i] / y[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }
  static double median(const std::vector<double>& sorted) {
    if (sorted.empty()) return 0;
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  // Prints the median of a's time over b's, repetition by repetition (see
  // paired_ratios), with the lowest and highest pair and the CPU times'
  // median, beside the target; with an anchor, the same median of a over
  // the anchor after it. Without `cpu` (b's work runs in another process,
  // whose CPU time the library does not see) no CPU ratio is printed.
  void print_paired(std::string_view label, const std::string& a, const std::string& b, double target,
                    const std::string& anchor = "", std::string_view anchor_label = "", bool cpu = true) const {
    const auto ratios = paired_ratios(a, b);
    if (ratios.empty()) return;
    const double m = median(ratios);
    // CPU time beside it: on a shared machine it moves less with the load.
    const std::string cpu_ratio = cpu ? quorvel::format(", CPU {:.2f}", median(paired_ratios(a, b, true))) : "";
    std::string beside;
    if (const auto against = anchor.empty() ? std::vector<double>() : paired_ratios(a, anchor); !against.empty()) {
      beside = quorvel::format("  [/ {} {:.2f}, CPU {:.2f}]", anchor_label, median(against),
                               median(paired_ratios(a, anchor, true)));
    }
    quorvel::print("{:<66} {:6.3f}  [{:.2f}-{:.2f} over {} pairs{}]  (target at most {:.2f}) {}{}\n", label, m,
                   ratios.front(), ratios.back(), ratios.size(), cpu_ratio, target, m <= target ? "met" : "MISSED",
                   beside);
  }
  // Prints a's time over b's beside the target, when both ran; with an
  // anchor (a run of the same work by code that is not ours), a's time over
  // the anchor's after it.
  void print_ratio(std::string_view label, const std::string& a, const std::string& b, double target,
                   const std::string& anchor = "", std::string_view anchor_label = "") const {
    const double x = time_of(a);
    const double y = time_of(b);
    if (x <= 0 || y <= 0) return;
    std::string beside;
    if (const double z = anchor.empty() ? 0 : time_of(anchor); z > 0)
      beside = quorvel::format("  [/ {} {:.3f}]", anchor_label, x / z);
    quorvel::print("{:<66} {:6.3f}  (target at most {:.2f}) {}{}\n", label, x / y, target, x / y <= target ? "met" : "MISSED",
                   beside);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::vector<std::pair<double, double>>> repetitions_;  // real, CPU
};

}  // namespace quorvel::bench
