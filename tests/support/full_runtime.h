// The process's runtime with every worker taken and no room for another, as
// on a machine that can start no more threads: while one of these lives, a
// new task is refused ("cannot start a worker thread: the limit of N
// threads is reached"). Its end frees the workers and lifts the limit.
#pragma once

#include <cstddef>
#include <latch>
#include <vector>

#include "base/runtime.h"

namespace quorvel::testing {

class FullRuntime {
 public:
  FullRuntime() {
    auto& rt = runtime::global();
    rt.set_max_threads(rt.thread_count());
    for (int i = 0; i < 1000; ++i) {
      auto h = rt.spawn([this] { release_.wait(); });
      if (h.is_finished()) break;  // refused: every worker is taken
      blockers_.push_back(std::move(h));
    }
  }
  ~FullRuntime() {
    release_.count_down();
    for (auto& b : blockers_) (void)b.join();  // each only waited for the release
    runtime::global().set_max_threads(static_cast<std::size_t>(-1));
  }
  FullRuntime(const FullRuntime&) = delete;
  FullRuntime& operator=(const FullRuntime&) = delete;

 private:
  std::latch release_{1};
  std::vector<runtime::JoinHandle<void>> blockers_;
};

}  // namespace quorvel::testing
