// SIGINT, SIGTERM and SIGHUP end a running application the way the tray's Quit does,
// so its exit work (removing ipc.json, the run events) still happens.
#pragma once

#include <memory>

#include "base/result.h"

namespace quorvel::framework {

struct AppCore;

// Registers the application for the time of the object.
class ExitOnSignal {
 public:
  // Fails when the process's signal watcher cannot be started.
  static Result<std::unique_ptr<ExitOnSignal>> start(std::weak_ptr<AppCore> core);
  ~ExitOnSignal();
  ExitOnSignal(const ExitOnSignal&) = delete;
  ExitOnSignal& operator=(const ExitOnSignal&) = delete;

 private:
  explicit ExitOnSignal(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  std::weak_ptr<AppCore> core_;
};

}  // namespace quorvel::framework
