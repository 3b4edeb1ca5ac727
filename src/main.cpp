#include <cstdlib>

#include "base/log.h"
#include "lib.h"

int main() {
  // The level is fixed at info whatever the user's environment says.
  setenv(quorvel::log::kFilterVariable, "info", 1);
  quorvel::log::install_env_logger();
  quorvel::log::info("quorvel", "Starting application...");
  return quorvel::shell::run();
}
