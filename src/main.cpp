#include <cstdlib>

#include "base/log.h"
#include "lib.h"

int main() {
  // Before any thread exists, so that a stop signal reaches only the thread
  // that turns it into an orderly exit.
  quorvel::shell::block_exit_signals();
  // The level is fixed at info whatever the user's environment says.
  setenv(quorvel::log::kFilterVariable, "info", 1);
  quorvel::log::install_env_logger();
  quorvel::log::info("quorvel", "Starting application...");
  return quorvel::shell::run();
}
