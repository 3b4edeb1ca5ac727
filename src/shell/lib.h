// The library entry: assembles the application (plugins, shared state,
// hooks, built-in configuration), runs its event loop, and holds the hooks
// the framework calls: setup, window events, second launches, run events.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_context.h"
#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::notifications {
class NotificationManager;
}
namespace quorvel::audio {
class SystemAudioDetector;
}
namespace quorvel::summary_engine {
class ModelManager;
}

namespace quorvel::shell {

// A shared slot that starts empty; its subsystem fills it.
template <class T, class Mutex>
struct Slot {
  struct Inner {
    Mutex mutex;
    std::shared_ptr<T> value;
  };
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

using NotificationManagerSlot = Slot<notifications::NotificationManager, std::shared_mutex>;
using SystemAudioDetectorSlot = Slot<audio::SystemAudioDetector, std::mutex>;
struct ModelManagerState {
  Slot<summary_engine::ModelManager, std::mutex> slot;
};

// What run and the hooks take from the process; tests give their own.
struct ShellOptions {
  const platform::Paths* paths = &platform::system_paths();
  // The ONNX Runtime library looked for beside the executable.
  std::string ort_library_name = "libonnxruntime.so.1";
  config::ContextSettings context;
  // The single-instance socket; empty: the framework's default place.
  std::filesystem::path instance_socket;
  // The launch arguments, program name first; empty: /proc/self/cmdline.
  std::vector<std::string> args;
};

// The program's plugins, in the order they are initialised.
std::vector<framework::Plugin> app_plugins(const ShellOptions& options);

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it. A failure there is the configuration's error text.
Result<config::AppContext> build_context_on_own_thread(std::function<Result<config::AppContext>()> build);

// Everything of run up to the event loop: the built application. The
// dispatcher reaches the application through `dispatch_app`, which is set
// here once the application exists.
Result<framework::App> build_app(const ShellOptions& options, const config::AppContext& context,
                                 std::shared_ptr<std::optional<framework::AppHandle>> dispatch_app);

// Builds and runs the application; answers the exit code when the loop ends.
int run(const ShellOptions& options = {});

Status setup_app(framework::AppHandle app, const ShellOptions& options);
// The start-up task that creates the notification manager, records consent
// and permission as given and stores it in the slot (replacing any there).
void init_notification_system(framework::AppHandle app, const platform::Paths& paths);
void on_main_window_event(framework::Window& window, framework::WindowEvent& event);
void on_second_instance(framework::AppHandle app, const std::vector<std::string>& args, const std::string& cwd);
void on_run_event(framework::AppHandle app, framework::RunEvent& event);
void cleanup_on_exit(framework::AppHandle app);

// Shows, restores and focuses the window "main".
void show_main_window(const framework::AppHandle& app);

// The plugin "process": "exit" (argument `code`, default 0) and "restart".
framework::Plugin process_plugin();

}  // namespace quorvel::shell
