#include "framework/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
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

  Watcher() {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::warn("quorvel::framework", "SIGINT, SIGTERM and SIGHUP will end the program without its exit work");
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The terminal or session going away ends the program the same way.
    ::sigaction(SIGHUP, &action, nullptr);
    // Lives as long as the process, like the handlers.
    std::thread([this] { watch(); }).detach();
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

Watcher& watcher() {
  static Watcher* w = new Watcher();
  return *w;
}

}  // namespace

ExitOnSignal::ExitOnSignal(std::weak_ptr<AppCore> core) : core_(std::move(core)) {
  auto& w = watcher();
  std::lock_guard lock(w.mutex);
  w.apps.push_back(core_);
}

ExitOnSignal::~ExitOnSignal() {
  auto& w = watcher();
  std::lock_guard lock(w.mutex);
  auto me = core_.lock();
  std::erase_if(w.apps, [&](const std::weak_ptr<AppCore>& a) {
    auto c = a.lock();
    return !c || c == me;
  });
}

}  // namespace quorvel::framework
