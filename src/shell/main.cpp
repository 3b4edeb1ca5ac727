#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/log.h"
#include "base/runtime.h"
#include "shell/lib.h"
#include "platform/allocator.h"
#include "platform/process.h"

namespace {

// How long the tasks still running after the exit work (a sync pass, a
// command that came late) have to end once asked to stop. Those that take
// their stop token end at once; one that does not is left to the process.
constexpr std::chrono::seconds kTaskEndLimit{2};

// Ends the process without its exit handlers, for when a task is still
// running: it may be reading tables the handlers would destroy under it.
// The output is flushed and the process ends at once.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check normally runs from an exit handler.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace

int main() {
  quorvel::platform::fix_allocator_mmap_threshold();
  // The level is fixed at info whatever the user's environment says.
  setenv(quorvel::log::kFilterVariable, "info", 1);
  // The speech detector's runtime otherwise keeps usage records (a database
  // in the user's cache, a log file per process in /tmp) and uploads them
  // when it can. Set before any thread can read the environment.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  quorvel::log::install_env_logger();
  quorvel::log::info("quorvel", "Starting application...");
  // Every IPC connection holds a descriptor: the usual soft limit of 1024
  // would stop the transport long before its open connections setting.
  constexpr std::uint64_t kOpenFileCap = 65536;
  if (auto limit = quorvel::platform::raise_open_file_limit(kOpenFileCap); !limit)
    quorvel::log::warn("quorvel", "{}", limit.error());
  const int code = quorvel::shell::run();
  // The exit work (a recording's stop among it) is done. Once every task
  // has ended, main returns and the process ends as usual.
  if (quorvel::runtime::global().shut_down(kTaskEndLimit)) return code;
  quorvel::log::warn("quorvel", "Tasks still running {}s after the exit work: ending without the exit handlers",
                     kTaskEndLimit.count());
  end_process(code);
}
