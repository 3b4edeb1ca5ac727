#include <cstdlib>

#include "base/log.h"
#include "lib.h"
#include "platform/allocator.h"
#include "platform/process.h"

int main() {
  quorvel::platform::fix_allocator_mmap_threshold();
  // The level is fixed at info whatever the user's environment says.
  setenv(quorvel::log::kFilterVariable, "info", 1);
  quorvel::log::install_env_logger();
  quorvel::log::info("quorvel", "Starting application...");
  // Every IPC connection holds a descriptor: the usual soft limit of 1024
  // would stop the transport long before its open connections setting.
  constexpr std::uint64_t kOpenFileCap = 65536;
  if (auto limit = quorvel::platform::raise_open_file_limit(kOpenFileCap); !limit)
    quorvel::log::warn("quorvel", "{}", limit.error());
  return quorvel::shell::run();
}
