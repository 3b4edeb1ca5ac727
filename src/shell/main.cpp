#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/log.h"
#include "shell/lib.h"
#include "platform/allocator.h"
#include "platform/process.h"

namespace {

// Ends the process once the application's exit work is done. Detached tasks
// (a first-launch migration, a sync pass) may still be running and reading
// tables that the C++ exit handlers would destroy under them, so those
// handlers are not run: the output is flushed and the process ends at once.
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
  end_process(quorvel::shell::run());
}
