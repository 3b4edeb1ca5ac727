// The shared inside of an application; reached only through AppHandle, App,
// Window and TrayIcon.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/event_loop.h"
#include "framework/exit_signals.h"

namespace quorvel::framework {

class IpcServer;

struct AppCore {
  ~AppCore();

  AppConfig config;
  StateRegistry states;
  ResourceTable resources;
  EventLoop loop;
  std::weak_ptr<AppCore> self;

  SetupHook setup_hook;
  WindowEventHook window_hook;
  InvokeHook invoke_hook;
  RunEventHook run_hook;
  std::vector<Plugin> plugins;
  std::vector<std::string> plugin_names;
  std::shared_ptr<IpcServer> ipc;
  // SIGINT and SIGTERM ask for an exit from build() until the loop ends.
  std::unique_ptr<ExitOnSignal> exit_on_signal;
  EventSinkId ipc_sink = 0;
  std::atomic<bool> restart_requested{false};

  struct Listener {
    std::string event;
    std::function<void(const std::string&)> callback;
  };
  std::mutex mutex;  // guards everything below
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;
  std::map<EventSinkId, std::function<void(const std::string&, const std::string&)>> sinks;
  EventSinkId next_sink = 1;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<TrayIcon>> trays;

  // Main thread only.
  void handle_invoke(Invoke&& invoke);
  void handle_window_event(Window& window, WindowEvent& event);
  void request_exit(int code, bool restart);
};

}  // namespace quorvel::framework
