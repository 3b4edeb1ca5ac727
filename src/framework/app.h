// The application: a builder that collects plugins, shared state and hooks;
// the App it builds, which owns the main-thread event loop; and the
// cloneable, thread-safe AppHandle through which the rest of the program
// reaches state, events, windows, the tray and the exit.
//
//   auto app = TRY(Builder().plugin(store_plugin()).manage(Slot{})
//                      .setup(setup_app).invoke_handler(dispatch).build(config));
//   return app.run(on_run_event);   // returns after the exit
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/acl.h"
#include "framework/invoke.h"
#include "framework/ipc_server.h"
#include "framework/resources.h"
#include "framework/state.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "json/value.h"

namespace quorvel::framework {

// Where the updater looks for release manifests, and the public key that
// signs packages.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool operator==(const UpdaterConfig&) const = default;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  // The application's version, as the pages and the updater see it.
  std::string version;
  std::vector<WindowConfig> windows;
  // Sent with every compiled-in page.
  std::string content_security_policy = "default-src 'self'";
  // Where ipc.json is written (and the single-instance socket lives when
  // there is no runtime folder).
  std::filesystem::path app_data_dir;
  // The IPC port; unset: QUORVEL_IPC_PORT, else any free port.
  std::optional<std::uint16_t> ipc_port;
  // Page origins besides the server's own that may call commands.
  std::vector<std::string> extra_origins;
  // Folders whose files GET /asset/<path> may serve.
  std::vector<std::filesystem::path> asset_roots;
  // What the IPC transport allows one client.
  IpcLimits ipc_limits;
  // The launch arguments, program name first (restart and second launches).
  std::vector<std::string> args;
  std::vector<unsigned char> default_window_icon;
  UpdaterConfig updater;
  // What the pages may call of the plugins; without one nothing is checked
  // beyond the transport's token and origin.
  std::shared_ptr<const PermissionTable> permissions;
};

class RunEvent {
 public:
  enum class Kind { ExitRequested, Exit };
  RunEvent(Kind kind, int code) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  // Only meaningful for ExitRequested: the application keeps running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  Kind kind_;
  int code_;
  bool exit_prevented_ = false;
};

using ListenerId = std::uint32_t;
using EventSinkId = std::uint64_t;

class WeakAppHandle;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Shared state (see StateRegistry): the first value of a type stays.
  template <class T>
  bool manage(T value) const {
    return states().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().try_state<T>();
  }

  // Sends an event to the front end and to every listener of its name; the
  // payload is JSON text.
  Status emit(std::string_view event, std::string payload_json) const;
  // The same with the payload as a JSON value.
  Status emit_value(std::string_view event, const json::Value& payload) const;
  // The callback gets the payload's JSON text, on the emitting thread.
  ListenerId listen(std::string event, std::function<void(const std::string& payload)> callback) const;
  void unlisten(ListenerId id) const;

  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Fails when an icon with that id exists already. On a session bus the
  // icon is also shown on the desktop (status_notifier.h).
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayConfig config) const;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;
  // Takes the icon off the desktop and out of the application (retired);
  // none when no icon has that id.
  std::shared_ptr<TrayIcon> remove_tray(std::string_view id) const;

  // Ask the event loop to end (run events ExitRequested, then Exit).
  void exit(int code) const;
  // Like exit(0), then starts the program again with the same arguments.
  void restart() const;

  // Runs f on the main thread; false when the loop has ended.
  bool run_on_main_thread(std::function<void()> f) const;
  bool on_main_thread() const;

  const AppConfig& config() const;
  // The objects the pages hold by id.
  ResourceTable& resources() const;
  // Plugin names, in registration order.
  std::vector<std::string> plugins() const;

  // Transport side: receives every emitted event.
  EventSinkId add_event_sink(std::function<void(const std::string& event, const std::string& payload)> sink) const;
  void remove_event_sink(EventSinkId id) const;
  // Transport side: hands a request to the dispatcher on the main thread.
  void deliver_invoke(Invoke&& invoke) const;

  bool operator==(const AppHandle& other) const { return core_ == other.core_; }

  // For work that waits and must not keep the application alive meanwhile.
  WeakAppHandle downgrade() const;

 private:
  StateRegistry& states() const;
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  // None once the application is gone.
  std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<AppCore> core_;
};

struct Plugin {
  std::string name;
  // Runs during build(), in registration order.
  std::function<Status(AppHandle app)> setup;
  // Handles "plugin:<name>|<command>" requests that the permission table
  // lets through (the Invoke's command is the part after '|'); answers false
  // when it has no such command.
  std::function<bool(AppHandle app, Invoke invoke)> on_invoke;
  // Runs after the Exit run event, in reverse registration order.
  std::function<void()> on_exit;
};

using SetupHook = std::function<Status(AppHandle app)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;
using InvokeHook = std::function<bool(Invoke&& invoke)>;
using RunEventHook = std::function<void(AppHandle app, RunEvent& event)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs the event loop on the calling thread, which becomes the main
  // thread: creates the configured windows, runs the setup hook once, then
  // serves jobs until an exit. Answers the exit code.
  int run(RunEventHook on_run_event = {});

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(T value) {
    handle().manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHook hook);
  // Runs the plugins' setup and starts the IPC transport.
  Result<App> build(AppConfig config);

 private:
  AppHandle handle() const;
  std::shared_ptr<AppCore> core_;
  std::vector<Plugin> plugins_;
};

}  // namespace quorvel::framework
