#include "shell/lib.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include <pthread.h>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/recording_stop.h"
#include "base/debug_quote.h"
#include "base/log.h"
#include "base/runtime.h"
#include "config/provider_addresses.h"
#include "database/manager.h"
#include "database/setup.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/notification.h"
#include "framework/plugins/store.h"
#include "framework/plugins/updater.h"
#include "framework/single_instance.h"
#include "json/json.h"
#include "notifications/commands.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "shell/dispatcher.h"
#include "shell/tray.h"
#include "summary/service/job.h"
#include "summary/templates/loader.h"
#include "summary_engine/client.h"
#include "summary_engine/commands.h"
#include "summary_engine/sidecar.h"
#include "vorlis_sync/worker.h"

namespace quorvel::shell {
namespace {

constexpr std::string_view kLibTarget = "app_lib";
constexpr std::string_view kTrayTarget = "app_lib::tray";
constexpr const char* kOrtVariable = "ORT_DYLIB_PATH";
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The kernel takes at most 6 MiB of arguments and environment together for
// a program it starts.
constexpr std::uint64_t kMaxCommandLineBytes = 8 * 1024 * 1024;

std::vector<std::string> process_args() {
  const std::string all = platform::read_whole_regular_file("/proc/self/cmdline", kMaxCommandLineBytes).value_or("");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The configuration's build on the calling thread; what it throws is its
// error text.
Result<config::AppContext> build_context_here(const std::function<Result<config::AppContext>()>& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// The program's own files and folders in the data folder, which the page's
// store must never take for a store: the databases with their journals and
// recovery copies, the downloaded models and the recordings kept aside.
platform::ReservedFiles own_data_files() {
  platform::ReservedFiles files;
  files.prefixes = {database::kDatabaseFileName, database::kLegacyFileName};
  files.names = {summary_engine::kModelsFolderName, audio::kUnsavedRecordingsFolderName};
  return files;
}

}  // namespace

framework::Plugin process_plugin() {
  framework::Plugin plugin;
  plugin.name = "process";
  plugin.on_invoke = [](framework::AppHandle app, framework::Invoke invoke) {
    if (invoke.command == "exit") {
      int code = 0;
      if (!invoke.payload.is_bytes()) {
        const json::Value& args = invoke.payload.json;
        if (args.is_object()) {
          if (const json::Value* given = args.as_object().find("code"); given && !given->is_null()) {
            auto decoded = json::from_value<std::int32_t>(*given);
            if (!decoded) {
              invoke.reply.reject(invalid_args_text("code", "exit", decoded.error()));
              return true;
            }
            code = *decoded;
          }
        }
      }
      invoke.reply.resolve("null");
      app.exit(code);
      return true;
    }
    if (invoke.command == "restart") {
      invoke.reply.resolve("null");
      app.restart();
      return true;
    }
    return false;
  };
  return plugin;
}

std::vector<framework::Plugin> app_plugins(const ShellOptions& options) {
  std::vector<framework::Plugin> plugins;
  plugins.push_back(framework::single_instance_plugin(
      [](framework::AppHandle app, std::vector<std::string> args, std::string cwd) {
        on_second_instance(app, args, cwd);
      },
      options.instance_socket));
  plugins.push_back(framework::plugins::notification_plugin());
  plugins.push_back(framework::plugins::store_plugin(nullptr, own_data_files()));
  plugins.push_back(framework::plugins::dialog_plugin());
  plugins.push_back(framework::plugins::updater_plugin());
  plugins.push_back(process_plugin());
  return plugins;
}

Result<config::AppContext> build_context_on_own_thread(std::function<Result<config::AppContext>()> build) {
  struct Work {
    std::function<Result<config::AppContext>()> build;
    std::optional<Result<config::AppContext>> outcome;
  } work{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* w = static_cast<Work*>(arg);
        pthread_setname_np(pthread_self(), "app-context");
        w->outcome.emplace(build_context_here(w->build));
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    // A stop, not a crash: nothing has started yet that needs its exit work.
    std::cerr << "unable to create thread with 8MiB stack: " << platform::os_error_text(created) << std::endl;
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(*work.outcome);
}

Result<framework::App> build_app(const ShellOptions& options, const config::AppContext& context,
                                 std::shared_ptr<std::optional<framework::AppHandle>> dispatch_app) {
  framework::Builder builder;
  for (auto& plugin : app_plugins(options)) builder.plugin(std::move(plugin));
  builder.manage(NotificationManagerSlot{});
  builder.manage(SystemAudioDetectorSlot{});
  builder.manage(ModelManagerState{});
  builder.manage(audio::RecordingShellHooks{
      [](framework::AppHandle app) { update_tray_menu(std::move(app)); },
      [](framework::AppHandle app, std::optional<std::string> meeting_name) -> Status {
        auto slot = app.try_state<NotificationManagerSlot>();
        if (!slot) return Ok();
        return notifications::show_recording_started_notification(app, {slot->inner->mutex, slot->inner->value},
                                                                  std::move(meeting_name));
      }});
  builder.setup([options](framework::AppHandle app) { return setup_app(std::move(app), options); });
  builder.on_window_event(on_main_window_event);
  builder.invoke_handler([dispatch_app](framework::Invoke&& invoke) {
    if (!*dispatch_app) return false;
    return dispatch_ipc_command(**dispatch_app, invoke);
  });
  auto data_dir = options.paths->app_data_dir();
  if (!data_dir) return Errf("failed to get app data dir: {}", data_dir.error());
  // Made here, before the transport writes ipc.json into it, so that the
  // folder holding the token and the database is the user's alone.
  if (auto made = platform::create_private_folder(*data_dir); !made) return Err(std::move(made.error()));
  auto app = builder.build(
      config::framework_config(context, *data_dir, options.args.empty() ? process_args() : options.args));
  if (!app) return Err(std::move(app.error()));
  // Requests are served only once the loop runs, on its thread, so the
  // dispatcher has its handle before the first one.
  *dispatch_app = app->handle();
  return app;
}

int run(const ShellOptions& options) {
  // Read before any other thread starts.
  config::load_provider_addresses();
  summary_engine::load_model_hub_settings();
  log::set_max_level(log::Level::Info);
  auto context = build_context_on_own_thread([&] { return config::build_app_context(options.context); });
  if (!context) {
    std::cerr << "the generated application context failed during creation: " << context.error() << std::endl;
    std::exit(101);
  }
  auto dispatch_app = std::make_shared<std::optional<framework::AppHandle>>();
  auto app = build_app(options, *context, dispatch_app);
  if (!app) {
    std::cerr << "error while building the application: " << app.error() << std::endl;
    std::exit(1);
  }
  int code = app->run(on_run_event);
  dispatch_app->reset();
  return code;
}

Status setup_app(framework::AppHandle app, const ShellOptions& options) {
  // Settled first, before any task of this step can read the environment
  // (setenv is not safe against a concurrent getenv); logged in its place.
  auto resource_dir = options.paths->resource_dir();
  enum class Ort { Untouched, Pointed, Missing } ort = Ort::Untouched;
  std::filesystem::path ort_path;
  if (resource_dir && std::getenv(kOrtVariable) == nullptr) {
    ort_path = *resource_dir / options.ort_library_name;
    std::error_code ec;
    auto status = std::filesystem::symlink_status(ort_path, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
      setenv(kOrtVariable, ort_path.c_str(), 1);
      ort = Ort::Pointed;
    } else {
      ort = Ort::Missing;
    }
  }

  log::info(kLibTarget, "Application setup complete");
  // A save killed mid-way leaves its temporary file beside the store or the
  // settings file; nothing else would ever remove it.
  for (const auto& folder : {options.paths->app_data_dir(), options.paths->config_dir()}) {
    if (folder) platform::remove_abandoned_temporary_files(*folder);
  }
  if (auto tray = create_tray(app); !tray) log::error(kLibTarget, "Failed to create system tray: {}", tray.error());
  log::info(kLibTarget, "Initializing notification system...");
  {
    // Resolved now, so the detached task holds nothing of the caller's.
    auto notification_paths = std::make_shared<platform::FixedPaths>();
    if (auto config = options.paths->config_dir()) notification_paths->config = *config;
    // A start-up task that cannot start stops the program: it must not run
    // on without it.
    auto started = runtime::start_detached([app, notification_paths] { init_notification_system(app, *notification_paths); });
    if (!started) return Errf("Failed to start the notification system: {}", started.error());
  }
  // Detached: the built-in AI commands create the manager themselves while
  // the slot is empty.
  if (auto models = app.try_state<ModelManagerState>()) {
    auto started = runtime::start_detached([app, inner = models->slot.inner] {
      summary_engine::init_model_manager_at_startup(app, {inner->mutex, inner->value});
    });
    if (!started) return Errf("Failed to start the built-in model manager: {}", started.error());
  }

  // The task's own failure and the start-up's failure both stop the program.
  // The loop waits for it: it runs here, on the loop's thread.
  auto task = runtime::run_here([app] { return database::initialize_database_on_startup(app); });
  const Status database = task ? std::move(*task) : Status(Err(std::move(task.error())));
  if (!database) return Errf("Failed to initialize database: {}", debug_quote(database.error()));
  if (auto state = app.try_state<database::AppState>()) {
    if (auto swept = summary::fail_interrupted_summary_jobs(state->db_manager.pool()); !swept)
      log::error(kLibTarget, "Failed to fail interrupted summary jobs: {}", swept.error());
  }
  // Once, detached: nothing stops or awaits it; it ends with the process.
  if (auto started = vorlis_sync::start_sync_worker(app, *options.paths); !started)
    return Errf("Failed to start the sync worker: {}", started.error());

  log::info(kLibTarget, "Initializing bundled templates directory...");
  if (!resource_dir) {
    log::warn(kLibTarget, "Failed to resolve resource directory for templates");
    return Ok();
  }
  const std::filesystem::path templates_dir = *resource_dir / "templates";
  log::info(kLibTarget, "Setting bundled templates directory to: {}",
            debug_quote(platform::path_text_lossy(templates_dir)));
  summary::set_resource_templates_dir(templates_dir);
  const std::string quoted = debug_quote(platform::path_text_lossy(ort_path));
  if (ort == Ort::Pointed) log::info(kLibTarget, "Pointing ORT_DYLIB_PATH at bundled onnxruntime: {}", quoted);
  if (ort == Ort::Missing)
    log::warn(kLibTarget, "Bundled onnxruntime not found at {}; VAD will rely on the loader's default search path",
              quoted);
  return Ok();
}

void init_notification_system(framework::AppHandle app, const platform::Paths& paths) {
  auto slot = app.try_state<NotificationManagerSlot>();
  if (!slot) return;
  auto made = notifications::initialize_notification_manager(app, paths);
  if (!made) {
    log::error(kLibTarget, "Failed to initialize notification manager: {}", made.error());
    return;
  }
  std::shared_ptr<notifications::NotificationManager> manager = std::move(*made);
  // Every start records consent as given: the front end asks nobody.
  if (auto done = manager->update_notification_consent(true); !done)
    log::error(kLibTarget, "Failed to set initial consent: {}", done.error());
  if (auto done = manager->request_system_notification_permission(); !done)
    log::error(kLibTarget, "Failed to request initial permission: {}", done.error());
  std::shared_ptr<notifications::NotificationManager> replaced;
  {
    std::unique_lock lock(slot->inner->mutex);
    replaced = std::exchange(slot->inner->value, std::move(manager));
    log::info(kLibTarget, "Notification system initialized with default permissions");
  }
}

void on_main_window_event(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  event.prevent_close();
  if (auto hidden = window.hide(); !hidden) {
    log::error(kLibTarget, "Failed to hide main window on close request: {}", hidden.error());
    return;
  }
  log::info(kLibTarget, "Main window hidden to tray on close request");
}

void show_main_window(const framework::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) {
    log::warn(kTrayTarget, "Could not find main window");
    return;
  }
  if (auto r = window->unminimize(); !r) log::error(kTrayTarget, "Failed to unminimize main window: {}", r.error());
  if (auto r = window->show(); !r) log::error(kTrayTarget, "Failed to show main window: {}", r.error());
  if (auto r = window->set_focus(); !r) log::error(kTrayTarget, "Failed to focus main window: {}", r.error());
  if (auto r = window->eval("window.focus()"); !r)
    log::error(kTrayTarget, "Failed to focus main webview: {}", r.error());
}

void on_second_instance(framework::AppHandle app, const std::vector<std::string>& args, const std::string& cwd) {
  log::info(kLibTarget, "Second app instance requested with args: {}, cwd: {}", debug_list(args), debug_quote(cwd));
  show_main_window(app);
}

void on_run_event(framework::AppHandle app, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::Exit) return;
  log::info(kLibTarget, "Application exiting, cleaning up resources...");
  // The exit work fails only when it throws or cannot start: then a running
  // recording may not have been stopped and saved, which the log must say.
  if (auto cleaned = runtime::block_on([app] { cleanup_on_exit(app); }); !cleaned) {
    log::error(kLibTarget, "Application cleanup failed: {}", cleaned.error());
    return;
  }
  log::info(kLibTarget, "Application cleanup complete");
}

void cleanup_on_exit(framework::AppHandle app) {
  // A recording still running is stopped and saved first: otherwise its
  // last unsaved audio is lost and its checkpoints stay unmerged.
  if (audio::IS_RECORDING.load()) {
    log::info(kLibTarget, "Stopping the active recording before exit...");
    if (auto stopped = audio::stop_recording_for_exit(app); !stopped)
      log::error(kLibTarget, "Failed to stop the recording at exit: {}", stopped.error());
  }
  if (auto state = app.try_state<database::AppState>()) {
    log::info(kLibTarget, "Starting database cleanup...");
    state->db_manager.checkpoint_and_close();
    log::info(kLibTarget, "Database cleanup completed successfully");
  } else {
    log::warn(kLibTarget, "AppState not available for database cleanup (likely first launch)");
  }
  log::info(kLibTarget, "Cleaning up sidecar...");
  summary_engine::force_shutdown_sidecar();
}

}  // namespace quorvel::shell
