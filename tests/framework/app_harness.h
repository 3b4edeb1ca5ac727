// Runs an App's event loop on a thread of its own, as the main thread would.
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/app.h"

namespace quorvel::framework::testing {

// The process id and a random number keep parallel runs apart. The random sequence can repeat
// between runs, so anything left under the same name is removed first.
inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline AppConfig test_config(const std::filesystem::path& dir) {
  AppConfig config;
  config.identifier = "ai.vindrel.quorvel.test";
  config.product_name = "Quorvel";
  config.windows = {WindowConfig{"main", "Quorvel", 1100, 700, true}};
  config.app_data_dir = dir;
  config.asset_roots = {dir};
  config.ipc_port = 0;
  config.args = {"quorvel"};
  return config;
}

class RunningApp {
 public:
  // The handle is taken in the initialiser list, before the body moves the app into the thread.
  // The thread starts last, when exit_code_ already exists for it to fill.
  explicit RunningApp(App app, RunEventHook hook = {}) : handle_(app.handle()) {
    thread_ = std::thread([this, app = std::move(app), hook = std::move(hook)]() mutable {
      exit_code_.set_value(app.run(std::move(hook)));
    });
  }
  // Destroying a std::thread that is still joinable ends the process, so the loop is always
  // stopped and joined here.
  ~RunningApp() { stop(0); }

  AppHandle& handle() { return handle_; }

  // Runs f on the main thread and waits for its answer.
  template <class F>
  auto on_main(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto answer = task.get_future();
    // A packaged_task can only be moved; holding it through a shared pointer lets the posted
    // lambda be copied.
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    EXPECT_TRUE(handle_.run_on_main_thread([shared] { (*shared)(); }));
    return answer.get();
  }

  // May be called again: once the thread is joined, the stored code is returned, as the promise
  // gives out its future only once. A hook that prevents this exit leaves the join waiting.
  int stop(int code) {
    if (!thread_.joinable()) return stopped_code_;
    handle_.exit(code);
    thread_.join();
    stopped_code_ = exit_code_.get_future().get();
    return stopped_code_;
  }

 private:
  AppHandle handle_;
  std::promise<int> exit_code_;
  std::thread thread_;
  int stopped_code_ = -1;
};

}  // namespace quorvel::framework::testing
