/*
 * Assembles, runs and takes down the application around one shared AppCore. Builder fills the core
 * with plugins, hooks, windows and the IPC server, and App::run drives its event loop and then the
 * exit work. Calls from the server pass through deliver_invoke to handle_invoke, which checks
 * permissions and picks a plugin or the invoke hook. Events go from emit to sinks and listeners.
 * The core's mutex guards the lists that handles share: windows, trays, listeners, sinks and
 * plugin names.
 */
#include "framework/app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "framework/app_core.h"
#include "framework/builtin_plugins.h"
#include "framework/exit_signals.h"
#include "framework/ipc_server.h"
#include "framework/status_notifier.h"
#include "json/writer.h"

namespace quorvel::framework {
namespace {

constexpr const char* kAppTarget = "quorvel::framework";

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The parameter is unsigned because isalnum is undefined for negative char values, which bytes
  // of non-ASCII text can be.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Starts the program again in place of this process.
void exec_self(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back("quorvel");
  // These pointers refer to the strings in argv, so argv must not change from here until execv.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv("/proc/self/exe", raw.data());
  // Reached only on failure, since a successful execv does not return.
  log::error(kAppTarget, "Failed to restart the application: {}", std::strerror(errno));
}

}  // namespace

AppCore::~AppCore() = default;

void AppCore::handle_invoke(Invoke&& invoke) {
  // The invoke is moved into the handler below, so the reply channel and full name are copied
  // first. Both are needed to reject a call that nobody handled.
  ReplyChannel keep = invoke.reply;
  const std::string name = invoke.command;
  // Without a permission table, no call is checked here. The full name is the key, so this must
  // come before the plugin prefix is cut off.
  if (const auto& table = config.permissions; table && table->governs(name)) {
    // One web view per window: the web view has the window's label.
    if (!table->allows(name, Caller{invoke.local, invoke.window, invoke.window, invoke.origin})) {
      keep.reject(acl_refusal_text(name));
      return;
    }
  }
  bool handled = false;
  AppHandle app(self.lock());
  if (name.starts_with("plugin:")) {
    // A plugin name without '|' falls through to the "not found" reply at the end.
    auto bar = name.find('|');
    if (bar != std::string::npos) {
      // "plugin:" is 7 characters long. In "plugin:window|set_title" the bar is at 13, so the
      // plugin is the 6 characters "window" and the command becomes "set_title".
      std::string plugin_name = name.substr(7, bar - 7);
      invoke.command = name.substr(bar + 1);
      auto plugin =
          std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.name == plugin_name; });
      // Registered plugins are searched first, so one with a built-in plugin's name takes its
      // calls, even if it has no on_invoke and the call ends as not found.
      if (plugin != plugins.end()) {
        handled = plugin->on_invoke && plugin->on_invoke(app, std::move(invoke));
      } else if (is_builtin_plugin(plugin_name)) {
        handled = invoke_builtin_plugin(app, plugin_name, invoke);
      } else {
        keep.reject(quorvel::format("plugin {} not found", plugin_name));
        return;
      }
    }
  } else if (invoke_hook) {
    handled = invoke_hook(std::move(invoke));
  }
  if (!handled) keep.reject(quorvel::format("Command {} not found", name));
}

void AppCore::handle_window_event(Window& window, WindowEvent& event) {
  if (window_hook) window_hook(window, event);
}

// Only posts the request, so the caller continues before anything stops. The run hook sees it on
// the loop and may prevent it; the restart flag is set after that check, so a prevented restart
// leaves no trace for a later exit.
void AppCore::request_exit(int code, bool restart) {
  auto core = self.lock();
  if (!core) return;
  loop.post([core, code, restart] {
    RunEvent event(RunEvent::Kind::ExitRequested, code);
    if (core->run_hook) core->run_hook(AppHandle(core), event);
    if (event.exit_prevented()) return;
    if (restart) core->restart_requested = true;
    core->loop.quit(code);
  });
}

// --- AppHandle ---

StateRegistry& AppHandle::states() const { return core_->states; }

// The payload is passed on unchecked and must already be JSON text. Sinks run before listeners,
// all on the calling thread.
Status AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!valid_event_name(event))
    return Errf("invalid event name \"{}\": use only letters, digits, '-', '/', ':' and '_'", event);
  // Callbacks are copied under the lock and called after it is released, so they may themselves
  // listen, unlisten or emit. One removed in between can therefore still be called once more.
  std::vector<std::function<void(const std::string&)>> listeners;
  std::vector<std::function<void(const std::string&, const std::string&)>> sinks;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& [id, l] : core_->listeners)
      if (l.event == event) listeners.push_back(l.callback);
    for (auto& [id, s] : core_->sinks) sinks.push_back(s);
  }
  std::string name(event);
  for (auto& s : sinks) s(name, payload_json);
  for (auto& l : listeners) l(payload_json);
  return Ok();
}

Status AppHandle::emit_value(std::string_view event, const json::Value& payload) const {
  return emit(event, json::to_text(payload));
}

ListenerId AppHandle::listen(std::string event,
                             std::function<void(const std::string&)> callback) const {
  std::lock_guard lock(core_->mutex);
  ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, AppCore::Listener{std::move(event), std::move(callback)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

EventSinkId AppHandle::add_event_sink(
    std::function<void(const std::string&, const std::string&)> sink) const {
  std::lock_guard lock(core_->mutex);
  EventSinkId id = core_->next_sink++;
  core_->sinks.emplace(id, std::move(sink));
  return id;
}

void AppHandle::remove_event_sink(EventSinkId id) const {
  std::lock_guard lock(core_->mutex);
  core_->sinks.erase(id);
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->mutex);
  for (auto& w : core_->windows)
    if (w->label() == label) return w;
  return nullptr;
}

// A copy of the list, so the caller can go through it without the lock while windows come and go.
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::lock_guard lock(core_->mutex);
  return core_->windows;
}

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(TrayConfig config) const {
  // Held from the duplicate check to the insertion, so two calls with the same id cannot both
  // succeed.
  std::lock_guard lock(core_->mutex);
  for (auto& t : core_->trays)
    if (t->id() == config.id) return Errf("a tray icon with id '{}' exists already", config.id);
  auto tray = std::make_shared<TrayIcon>(core_, std::move(config));
  // If this fails, the function returns before the tray is listed, and the id stays free.
  tray->set_presenter(TRY(start_status_notifier(tray)));
  core_->trays.push_back(tray);
  return tray;
}

std::shared_ptr<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->mutex);
  for (auto& t : core_->trays)
    if (t->id() == id) return t;
  return nullptr;
}

std::shared_ptr<TrayIcon> AppHandle::remove_tray(std::string_view id) const {
  std::shared_ptr<TrayIcon> removed;
  {
    std::lock_guard lock(core_->mutex);
    auto it = std::find_if(core_->trays.begin(), core_->trays.end(), [&](const auto& t) { return t->id() == id; });
    if (it == core_->trays.end()) return nullptr;
    // Moving leaves a null pointer in the list, so the erase has to follow under the same lock;
    // the searches by id dereference each entry.
    removed = std::move(*it);
    core_->trays.erase(it);
  }
  // Retired after the lock is released, so other users of the core do not wait for it. The caller
  // receives an icon that is already retired.
  removed->retire();
  return removed;
}

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(core_); }

void AppHandle::exit(int code) const { core_->request_exit(code, false); }
// A restart is an exit with code 0 whose flag makes App::run start the program again at the end.
void AppHandle::restart() const { core_->request_exit(0, true); }

bool AppHandle::run_on_main_thread(std::function<void()> f) const {
  return core_->loop.post(std::move(f));
}

bool AppHandle::on_main_thread() const { return core_->loop.is_loop_thread(); }

const AppConfig& AppHandle::config() const { return core_->config; }

ResourceTable& AppHandle::resources() const { return core_->resources; }

std::vector<std::string> AppHandle::plugins() const {
  std::lock_guard lock(core_->mutex);
  return core_->plugin_names;
}

void AppHandle::deliver_invoke(Invoke&& invoke) const {
  auto core = core_;
  if (core->loop.is_loop_thread() && core->loop.running()) {
    // Read by the transport on the loop thread itself: handled here, as a
    // posted job would be, without a round through the queue.
    EventLoop::run_guarded([&] { core->handle_invoke(std::move(invoke)); });
    return;
  }
  // Taken before the lambda moves the invoke away; if the loop refuses the job, the caller still
  // gets an answer.
  ReplyChannel keep = invoke.reply;
  const std::string name = invoke.command;
  bool posted = core->loop.post(
      [core, invoke = std::move(invoke)]() mutable { core->handle_invoke(std::move(invoke)); });
  if (!posted) keep.reject(quorvel::format("Command {} was not run: the application is exiting", name));
}

// --- App ---

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
  // A moved-from App has no core. After a completed run the tray list is already empty, so the
  // icons are not retired again from here.
  if (!core_) return;
  // Handles may outlive the application (a task, a state that keeps one);
  // its tray icons, each with a thread of its own, end with it all the same.
  std::vector<std::shared_ptr<TrayIcon>> trays;
  {
    std::lock_guard lock(core_->mutex);
    trays.swap(core_->trays);
  }
  // Also those a page still holds by id.
  for (auto& tray : trays) tray->retire();
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run(RunEventHook on_run_event) {
  auto core = core_;
  core->run_hook = std::move(on_run_event);
  // Setup runs as a job on the loop, not before it. If it fails, the loop is told to quit with
  // code 1 and the exit work below still runs.
  int code = core->loop.run(runtime::Job([core](std::stop_token) {
    if (!core->setup_hook) return;
    Status status = Ok();
    // A setup that throws (a thread that could not be started) is a failed
    // one: the program must not run on half set up.
    try {
      status = core->setup_hook(AppHandle(core));
    } catch (const std::exception& e) {
      status = Err(e.what());
    }
    if (!status) {
      log::error(kAppTarget, "The application's setup failed: {}", status.error());
      core->loop.quit(1);
    }
  }));
  // The loop thread served the transport; replies still due and the events
  // of the exit work go out from the transport's own thread from here on.
  if (core->ipc) core->ipc->serve_on_own_thread();

  core->exit_on_signal.reset();
  // Sent while the transport, plugins and windows still exist, so the hook can still use them and
  // emit events.
  RunEvent exit_event(RunEvent::Kind::Exit, code);
  if (core->run_hook) core->run_hook(AppHandle(core), exit_event);

  // The framework's own exit work: the transport goes (and ipc.json with
  // it), then the plugins, windows and tray icons.
  if (core->ipc_sink) AppHandle(core).remove_event_sink(core->ipc_sink);
  core->ipc.reset();
  // Last registered goes first, the reverse of the setup order in build, so a plugin can rely on
  // earlier ones until its own exit.
  for (auto it = core->plugins.rbegin(); it != core->plugins.rend(); ++it)
    if (it->on_exit) it->on_exit();
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<TrayIcon>> trays;
  {
    std::lock_guard lock(core->mutex);
    windows = std::move(core->windows);
    // A moved-from vector is only guaranteed to be valid, not empty, hence the explicit clear.
    core->windows.clear();
    trays.swap(core->trays);
    core->listeners.clear();
    core->sinks.clear();
  }
  for (auto& w : windows) w->mark_destroyed();
  // Off the desktop, also those a page still holds by id.
  for (auto& tray : trays) tray->retire();
  // Plugins and hooks may hold an AppHandle, which owns the core that owns them. Dropping them
  // here breaks that cycle so the core can be freed.
  core->plugins.clear();
  core->setup_hook = {};
  core->invoke_hook = {};
  core->window_hook = {};
  core->run_hook = {};

  // Comes last because a successful exec replaces the process and nothing after it would run. If
  // it fails, the exit code is returned as usual.
  if (core->restart_requested) exec_self(core->config.args);
  return code;
}

// --- Builder ---

Builder::Builder() : core_(std::make_shared<AppCore>()) { core_->self = core_; }
Builder::~Builder() = default;

AppHandle Builder::handle() const { return AppHandle(core_); }

// Only queues the plugin; its setup runs in build, in the order of these calls.
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  core_->window_hook = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHook hook) {
  core_->invoke_hook = std::move(hook);
  return *this;
}

// Plugins are set up before the windows exist and before the server starts, so no call can arrive
// from it for a plugin that is not ready. The first failure ends the build with its error.
Result<App> Builder::build(AppConfig config) {
  auto core = core_;
  core->config = std::move(config);
  AppHandle app(core);
  for (auto& p : plugins_) {
    {
      std::lock_guard lock(core->mutex);
      // Listed before its setup runs, so the plugin already finds itself in AppHandle::plugins
      // there. It joins the plugins that receive calls only once setup has succeeded.
      core->plugin_names.push_back(p.name);
    }
    if (p.setup) {
      auto status = p.setup(app);
      if (!status) return Errf("failed to initialise plugin {}: {}", p.name, status.error());
    }
    core->plugins.push_back(std::move(p));
  }
  plugins_.clear();

  {
    // Headless windows exist from here on; a real window layer opens them
    // when the loop is ready.
    std::lock_guard lock(core->mutex);
    for (auto& wc : core->config.windows)
      core->windows.push_back(std::make_shared<Window>(core, wc));
  }

  IpcServerOptions options;
  // A configured port wins; the environment is read only without one.
  if (core->config.ipc_port) {
    options.port = *core->config.ipc_port;
  } else {
    options.port = TRY(ipc_port_from_environment());
  }
  options.data_dir = core->config.app_data_dir;
  options.content_security_policy = core->config.content_security_policy;
  options.extra_origins = core->config.extra_origins;
  options.asset_roots = core->config.asset_roots;
  options.limits = core->config.ipc_limits;
  // Signals are handled before ipc.json is written: a client that sees the
  // file may stop the program at once, and the clean-up must still run.
  core->exit_on_signal = TRY(ExitOnSignal::start(core));
  // The core owns the server and the server keeps this callback, so a strong pointer would keep
  // both alive forever. A call that arrives after the core is gone is dropped.
  std::weak_ptr<AppCore> weak = core;
  core->ipc = TRY(IpcServer::start(
      std::move(options),
      [weak](Invoke&& invoke) {
        if (auto c = weak.lock()) AppHandle(c).deliver_invoke(std::move(invoke));
      },
      core->loop.io_context()));
  // Weak for the same reason: the sink is stored in the core and must not extend the server's life
  // past the reset in App::run.
  std::weak_ptr<IpcServer> server = core->ipc;
  core->ipc_sink = app.add_event_sink([server](const std::string& event, const std::string& payload) {
    if (auto s = server.lock()) s->publish(event, payload);
  });
  return App(core);
}

}  // namespace quorvel::framework
