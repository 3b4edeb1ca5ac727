#include "framework/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "framework/app_core.h"

namespace quorvel::framework {
namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// One watcher for the process: signal handlers may only write to the pipe,
// the watcher turns that into exit requests.
struct Watcher {
  std::mutex mutex;
  std::vector<std::weak_ptr<AppCore>> apps;

  // The handlers go in only once the watcher's thread runs: a signal that
  // nobody reads from the pipe would be lost, and the program could then
  // not be stopped by it at all.
  Status start() {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::warn("quorvel::framework", "SIGINT, SIGTERM and SIGHUP will end the program without its exit work");
      return Ok();
    }
    try {
      // Lives as long as the process, like the handlers.
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error& e) {
      ::close(g_pipe[0]);
      ::close(g_pipe[1]);
      g_pipe[0] = g_pipe[1] = -1;
      return Errf("cannot start the thread that watches for exit signals: {}", e.what());
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The terminal or session going away ends the program the same way.
    ::sigaction(SIGHUP, &action, nullptr);
    return Ok();
  }

  void watch() {
    for (;;) {
      pollfd fd{g_pipe[0], POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0) continue;
      char buf[16];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      std::vector<std::shared_ptr<AppCore>> live;
      {
        std::lock_guard lock(mutex);
        for (auto& w : apps)
          if (auto c = w.lock()) live.push_back(c);
      }
      for (auto& c : live) c->request_exit(0, false);
    }
  }
};

// The watcher once it runs; a failed start is tried again by the next
// application.
Result<Watcher*> watcher() {
  static std::mutex starting;
  static Watcher* running = nullptr;
  std::lock_guard lock(starting);
  if (running) return running;
  auto made = std::make_unique<Watcher>();
  TRY(made->start());
  running = made.release();
  return running;
}

}  // namespace

Result<std::unique_ptr<ExitOnSignal>> ExitOnSignal::start(std::weak_ptr<AppCore> core) {
  Watcher* w = TRY(watcher());
  {
    std::lock_guard lock(w->mutex);
    w->apps.push_back(core);
  }
  return std::unique_ptr<ExitOnSignal>(new ExitOnSignal(std::move(core)));
}

ExitOnSignal::~ExitOnSignal() {
  // Made only through start(), so the watcher runs.
  Watcher& w = **watcher();
  std::lock_guard lock(w.mutex);
  auto me = core_.lock();
  std::erase_if(w.apps, [&](const std::weak_ptr<AppCore>& a) {
    auto c = a.lock();
    return !c || c == me;
  });
}

}  // namespace quorvel::framework
