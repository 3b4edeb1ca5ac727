/*
 * Answers the commands that pages send to the framework's own plugins. invoke_builtin_plugin finds
 * the plugin's command table, and run_plugin_command takes it from there with the application
 * handle and the request. A command decodes its arguments with TRY, so the first bad argument ends
 * it with an error before it changes anything, and otherwise it answers a JSON value. The tables
 * are built once, on first use, and shared afterwards; the handle comes with each call instead of
 * being captured. The one thing the commands here keep between calls is the list of page
 * listeners.
 */
#include "framework/builtin_plugins.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "base/no_destructor.h"
#include "framework/plugin_commands.h"
#include "framework/tray_commands.h"
#include "json/writer.h"
#include "platform/paths.h"

namespace quorvel::framework {
namespace {

namespace fs = std::filesystem;

// Names that is_builtin_plugin recognises. "image" and "webview" have no entry in
// builtin_commands, so for them is_builtin_plugin is true while invoke_builtin_plugin answers
// false.
constexpr std::array<std::string_view, 9> kBuiltinPlugins = {"app",       "event", "image",   "menu",  "path",
                                                              "resources", "tray",  "webview", "window"};

// Reasons given to add_not_supported, one for each group of commands that this back end registers
// without implementing.
constexpr std::string_view kNoDesktopWindow = "this back end has no visible desktop window";
constexpr std::string_view kMobileOnly = "it exists only on mobile platforms";
constexpr std::string_view kMacOnly = "it exists only on macOS";

// Passes the command's name along with the key to decode_arg; callers wrap the result in TRY to
// hand a decoding error straight back to the page.
Result<std::string> string_arg(const Invoke& invoke, std::string_view key) {
  return decode_arg<std::string>(invoke.payload, invoke.command, key);
}

// --- app ---

PluginCommands app_commands() {
  PluginCommands c;
  c["version"] = [](const AppHandle& app, Invoke&) -> CommandAnswer { return json::Value(app.config().version); };
  // The framework is built into the program: its version is the program's.
  c["toolkit_version"] = c["version"];
  c["name"] = [](const AppHandle& app, Invoke&) -> CommandAnswer { return json::Value(app.config().product_name); };
  c["identifier"] = [](const AppHandle& app, Invoke&) -> CommandAnswer {
    return json::Value(app.config().identifier);
  };
  // Not installed from a bundle format of the framework.
  c["bundle_type"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value(nullptr); };
  // The headless window model holds the configured windows only.
  c["supports_multiple_windows"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value(false); };
  add_not_supported(c, "app", {"register_listener", "remove_listener"}, kMobileOnly);
  return c;
}

// --- path ---

std::optional<fs::path> env_folder(const char* name) {
  // Unset, empty and relative values all count as not given, so callers go on to their fallback. A
  // relative folder would otherwise depend on the current directory.
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

Result<fs::path> home_folder() {
  if (auto home = env_folder("HOME")) return *home;
  return Err("unknown path");
}

// The fallback is relative to the home folder: without XDG_CACHE_HOME and with HOME=/home/u,
// ".cache" gives /home/u/.cache. HOME is needed only when the variable gives nothing, so a missing
// HOME fails only then.
Result<fs::path> xdg_folder(const char* variable, const char* fallback) {
  if (auto given = env_folder(variable)) return *given;
  return TRY(home_folder()) / fallback;
}

// Where the user's own programs go: $XDG_BIN_HOME, else the "bin" folder
// beside $XDG_DATA_HOME, else ~/.local/bin.
Result<fs::path> executable_folder() {
  if (auto given = env_folder("XDG_BIN_HOME")) return *given;
  // The ".." is resolved as text: /home/u/.local/share becomes /home/u/.local/bin, whether or not
  // the folders exist.
  if (auto data = env_folder("XDG_DATA_HOME")) return (*data / ".." / "bin").lexically_normal();
  return TRY(home_folder()) / ".local/bin";
}

// The framework's base folders, by their number.
Result<fs::path> base_folder(const AppHandle& app, unsigned directory) {
  // The numbers arrive from the pages in "directory", so renumbering a case changes what existing
  // page code gets. Several numbers share a folder: 4 with 5, and 14 with 15.
  const platform::Paths& paths = platform::system_paths();
  const platform::SystemPaths user_dirs;
  // A configured app_data_dir wins over the platform's folder. With /srv/q configured, 14 and 15
  // give /srv/q and 17 gives /srv/q/logs, while 13 and 16 ignore it and append the identifier to
  // the user's config and cache folders.
  auto app_data = [&]() -> Result<fs::path> {
    if (!app.config().app_data_dir.empty()) return app.config().app_data_dir;
    return paths.app_data_dir();
  };
  const std::string id = app.config().identifier;
  switch (directory) {
    case 1: return paths.music_dir();
    case 2: return xdg_folder("XDG_CACHE_HOME", ".cache");
    case 3: return xdg_folder("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg_folder("XDG_DATA_HOME", ".local/share");
    case 6: return paths.documents_dir();
    case 7: return paths.downloads_dir();
    case 8: return user_dirs.user_dir("XDG_PICTURES_DIR", "Pictures");
    case 9: return user_dirs.user_dir("XDG_PUBLICSHARE_DIR", "Public");
    case 10: return user_dirs.user_dir("XDG_VIDEOS_DIR", "Videos");
    case 11: return paths.resource_dir();
    // TMPDIR must be absolute to count, as with the other variables; this case cannot fail.
    case 12: return env_folder("TMPDIR").value_or(fs::path("/tmp"));
    case 13: return TRY(xdg_folder("XDG_CONFIG_HOME", ".config")) / id;
    case 14:
    case 15: return app_data();
    case 16: return TRY(xdg_folder("XDG_CACHE_HOME", ".cache")) / id;
    case 17: return TRY(app_data()) / "logs";
    case 18: return user_dirs.user_dir("XDG_DESKTOP_DIR", "Desktop");
    case 19: return executable_folder();
    case 20: return TRY(xdg_folder("XDG_DATA_HOME", ".local/share")) / "fonts";
    case 21: return home_folder();
    case 22:
      if (auto run = env_folder("XDG_RUNTIME_DIR")) return *run;
      return Err("unknown path");
    case 23: return user_dirs.user_dir("XDG_TEMPLATES_DIR", "Templates");
    // Zero and numbers above 23 end here, since the page may send whatever fits the 16-bit
    // argument.
    default: return Err("unknown path");
  }
}

// Lexical: no file-system access, no trailing separator.
std::string normalized(const fs::path& p) {
  if (p.empty()) return ".";
  // "/a/b/../c/" becomes "/a/c" and "a/.." becomes ".". The size check in the loop below keeps "/"
  // itself from being stripped to nothing. Symbolic links are not followed, so ".." removes the
  // name before it.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

Result<fs::path> joined(const Invoke& invoke) {
  auto parts = TRY(decode_arg<std::vector<std::string>>(invoke.payload, invoke.command, "paths"));
  fs::path out;
  // Appending follows std::filesystem: an absolute part replaces what came before, so "a", "/b",
  // "c" gives "/b/c". An empty list leaves an empty path, which normalized() turns into ".".
  for (auto& part : parts) out /= part;
  return out;
}

// Paths are handled as text, so a command can answer for a path that does not exist. Results
// mostly pass through normalized(), which keeps separators and dots uniform for the pages.
PluginCommands path_commands() {
  PluginCommands c;
  c["resolve_directory"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto directory = TRY(decode_arg<std::uint16_t>(inv.payload, inv.command, "directory"));
    auto sub = TRY(decode_arg<std::optional<std::string>>(inv.payload, inv.command, "path"));
    fs::path base = TRY(base_folder(app, directory));
    if (sub && !sub->empty()) base /= *sub;
    return json::Value(normalized(base));
  };
  c["resolve"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    fs::path p = TRY(joined(inv));
    if (p.is_relative()) {
      std::error_code ec;
      // The error_code form reports a deleted or unreadable working directory as a command error
      // instead of throwing. Absolute input never gets here and does not need the working
      // directory.
      fs::path cwd = fs::current_path(ec);
      if (ec) return Err("the current folder is not known");
      p = cwd / p;
    }
    return json::Value(normalized(p));
  };
  c["normalize"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    return json::Value(normalized(TRY(string_arg(inv, "path"))));
  };
  c["join"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer { return json::Value(normalized(TRY(joined(inv)))); };
  c["dirname"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    // Normalizing first drops the trailing slash: "/a/b/" gives "/a", where parent_path() on the
    // raw text would give "/a/b".
    fs::path p = normalized(TRY(string_arg(inv, "path")));
    // "/" has no relative part and "a" has an empty parent, so both fail; "/a" succeeds with "/".
    if (!p.has_relative_path() || p.parent_path().empty()) return Err("Path does not have a parent");
    return json::Value(p.parent_path().string());
  };
  c["extname"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    fs::path p = TRY(string_arg(inv, "path"));
    std::string ext = p.filename().extension().string();
    // The extension includes its dot, so size 1 means a bare trailing dot, as in "file.".
    // ".bashrc" has none by the library's rule, and "a.tar.gz" gives "gz". The path is not
    // normalized here, so "b.txt/" has an empty file name and fails.
    if (ext.size() < 2) return Err("Path does not have an extension");
    return json::Value(ext.substr(1));
  };
  c["basename"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    fs::path p = normalized(TRY(string_arg(inv, "path")));
    auto ext = TRY(decode_arg<std::optional<std::string>>(inv.payload, inv.command, "ext"));
    std::string name = p.has_relative_path() ? p.filename().string() : "";
    if (name.empty() || name == "..") return Err("Path does not have a basename");
    // The suffix is compared as plain text, dot included: "b.txt" with ".txt" gives "b", but with
    // "txt" gives "b.". The strict size comparison keeps a name that equals the suffix, so the
    // answer is never cut to empty.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return json::Value(name);
  };
  c["is_absolute"] = [](const AppHandle&, Invoke& inv) -> CommandAnswer {
    return json::Value(fs::path(TRY(string_arg(inv, "path"))).is_absolute());
  };
  return c;
}

// --- event ---

// What the pages listen to. Every event reaches the pages over the event
// stream anyway; the ids let a page take its listener back.
struct PageListeners {
  // Guards both the map and the counter, so that taking an id and storing its event happen as one
  // step.
  std::mutex mutex;
  std::map<std::uint32_t, std::string> by_id;
  std::uint32_t next = 1;
};

// An absent payload becomes the JSON text "null", so the result is valid JSON either way.
std::string payload_text(const Invoke& invoke) {
  const json::Value* payload = invoke.payload.json.find("payload");
  return json::to_text(payload ? *payload : json::Value(nullptr));
}

PluginCommands event_commands() {
  PluginCommands c;
  // Both listen and unlisten hold this pointer, which keeps the list alive as long as the command
  // table. It is therefore shared by all calls in the process and not tied to one window.
  auto listeners = std::make_shared<PageListeners>();
  c["listen"] = [listeners](const AppHandle&, Invoke& inv) -> CommandAnswer {
    auto event = TRY(string_arg(inv, "event"));
    std::lock_guard lock(listeners->mutex);
    std::uint32_t id = listeners->next++;
    listeners->by_id.emplace(id, std::move(event));
    return json::Value(id);
  };
  c["unlisten"] = [listeners](const AppHandle&, Invoke& inv) -> CommandAnswer {
    // The event name is required but not compared with the stored one; the id alone selects the
    // entry. Erasing an unknown id does nothing and still answers null, so a repeated unlisten
    // succeeds.
    TRY(string_arg(inv, "event"));
    auto id = TRY(decode_arg<std::uint32_t>(inv.payload, inv.command, "eventId"));
    std::lock_guard lock(listeners->mutex);
    listeners->by_id.erase(id);
    return json::Value(nullptr);
  };
  c["emit"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto event = TRY(string_arg(inv, "event"));
    // Checked for its error alone, before emitting; payload_text reads the value again by itself.
    TRY(payload_member(inv.payload, inv.command, "payload"));
    TRY(app.emit(event, payload_text(inv)));
    return json::Value(nullptr);
  };
  // Every page shares the one event stream, so an event for any target
  // reaches it.
  c["emit_to"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    // The target has to pass this check but does not narrow the delivery.
    TRY(payload_member(inv.payload, inv.command, "target"));
    auto event = TRY(string_arg(inv, "event"));
    TRY(app.emit(event, payload_text(inv)));
    return json::Value(nullptr);
  };
  return c;
}

// --- window ---

// The window named by `label`, else the calling one.
Result<std::shared_ptr<Window>> target_window(const AppHandle& app, const Invoke& invoke) {
  // Commands with a window target resolve it here, so a page can address another window by its
  // label. The shared pointer returned keeps the window object alive while the command uses it.
  auto label = TRY(decode_arg<std::optional<std::string>>(invoke.payload, invoke.command, "label"));
  auto window = app.get_window(label ? *label : invoke.window);
  if (!window) return Err("window not found");
  return window;
}

// Turns a function of a window into a command that resolves the target first. The window reference
// is good only during the call, so f must return a value that json::Value can be made from, not a
// reference into the window.
template <class F>
PluginCommand window_query(F f) {
  return [f](const AppHandle& app, Invoke& inv) -> CommandAnswer { return json::Value(f(*TRY(target_window(app, inv)))); };
}

// Serves both the inner and the outer size, since both come from the configured width and height
// without any frame added.
json::Value window_size(const Window& w) {
  return json::Object{{"height", json::Value(w.config().height)}, {"width", json::Value(w.config().width)}};
}

PluginCommands window_commands() {
  PluginCommands c;
  c["get_all_windows"] = [](const AppHandle& app, Invoke&) -> CommandAnswer {
    json::Array labels;
    // windows() returns its own vector, so the loop is unaffected by windows added or removed
    // meanwhile.
    for (auto& w : app.windows()) labels.emplace_back(w->label());
    return json::Value(std::move(labels));
  };
  c["title"] = window_query([](const Window& w) { return w.title(); });
  c["set_title"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto window = TRY(target_window(app, inv));
    // The page sends `value`; older callers `title`.
    const bool has_value = inv.payload.json.find("value") != nullptr;
    // Presence alone decides: if `value` is there but is not a string, the command fails even when
    // a good `title` is also given.
    auto title = TRY(string_arg(inv, has_value ? "value" : "title"));
    TRY(window->set_title(std::move(title)));
    return json::Value(nullptr);
  };
  // Headless, one logical pixel is one physical pixel.
  c["scale_factor"] = window_query([](const Window&) { return 1.0; });
  c["inner_size"] = window_query(window_size);
  c["outer_size"] = window_query(window_size);
  c["is_visible"] = window_query([](const Window& w) { return w.is_visible(); });
  c["is_minimized"] = window_query([](const Window& w) { return w.is_minimized(); });
  c["is_focused"] = window_query([](const Window& w) { return w.is_focused(); });
  // The answer is constant, but the target is still looked up, so an unknown label gives an error
  // here too.
  c["is_maximized"] = window_query([](const Window&) { return false; });
  c["is_fullscreen"] = window_query([](const Window&) { return false; });
  c["is_enabled"] = window_query([](const Window& w) { return !w.destroyed(); });
  c["is_decorated"] = window_query([](const Window& w) { return w.config().decorations; });
  c["is_resizable"] = window_query([](const Window& w) { return w.config().resizable; });
  c["is_maximizable"] = window_query([](const Window& w) { return w.config().maximizable; });
  c["is_minimizable"] = window_query([](const Window& w) { return w.config().minimizable; });
  c["is_closable"] = window_query([](const Window& w) { return w.config().closable; });
  c["is_always_on_top"] = window_query([](const Window& w) { return w.config().always_on_top; });
  c["theme"] = window_query([](const Window& w) { return w.config().theme; });
  add_not_supported(c, "window",
                    {"inner_position", "outer_position", "current_monitor", "primary_monitor", "monitor_from_point",
                     "available_monitors", "cursor_position", "internal_toggle_maximize"},
                    kNoDesktopWindow);
  add_not_supported(c, "window", {"activity_name", "scene_identifier"}, kMobileOnly);
  return c;
}

// --- menu ---

PluginCommands menu_commands() {
  // No menu command is implemented; the two lists differ only in the reason they carry.
  PluginCommands c;
  add_not_supported(c, "menu",
                    {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"},
                    kNoDesktopWindow);
  add_not_supported(c, "menu", {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}, kMacOnly);
  return c;
}

// --- resources ---

PluginCommands resources_commands() {
  PluginCommands c;
  c["close"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    // The id is decoded before the table is touched, and a failure of either step becomes the
    // command's answer.
    auto rid = TRY(decode_rid(inv));
    TRY(app.resources().close(rid));
    return json::Value(nullptr);
  };
  return c;
}

// The first call builds every table, and C++ makes that initialization happen once even with
// concurrent callers. The string_view keys point to literals, which outlive the table; a key made
// from a temporary string would dangle.
const std::map<std::string_view, PluginCommands>& builtin_commands() {
  // Never destroyed: a command may still be dispatched while the process exits.
  static const NoDestructor<std::map<std::string_view, PluginCommands>> table(
      std::map<std::string_view, PluginCommands>{
          {"app", app_commands()},     {"path", path_commands()}, {"event", event_commands()},
          {"window", window_commands()}, {"menu", menu_commands()}, {"tray", tray_commands()},
          {"resources", resources_commands()},
      });
  return *table;
}

}  // namespace

bool is_builtin_plugin(std::string_view name) {
  return std::find(kBuiltinPlugins.begin(), kBuiltinPlugins.end(), name) != kBuiltinPlugins.end();
}

bool invoke_builtin_plugin(const AppHandle& app, std::string_view plugin, Invoke& invoke) {
  const auto& table = builtin_commands();
  auto it = table.find(plugin);
  // False covers both a plugin without a table and a false answer from run_plugin_command, so a
  // caller cannot tell them apart by the result. In the first case the request is left untouched.
  return it != table.end() && run_plugin_command(it->second, app, invoke);
}

}  // namespace quorvel::framework
