#include "framework/builtin_plugins.h"

#include <algorithm>
#include <array>

namespace quorvel::framework {
namespace {

constexpr std::array<std::string_view, 9> kBuiltinPlugins = {"app",       "event", "image",   "menu",  "path",
                                                              "resources", "tray",  "webview", "window"};

// The window commands act on the calling window.
bool invoke_window(const AppHandle& app, Invoke& invoke) {
  const std::string& command = invoke.command;
  if (command != "set_title" && command != "title") return false;
  auto window = app.get_window(invoke.window);
  if (!window) {
    invoke.reply.reject("window not found");
    return true;
  }
  if (command == "title") {
    invoke.reply.resolve_value(json::Value(window->title()));
    return true;
  }
  auto title = decode_arg<std::string>(invoke.payload, command, "title");
  if (!title) {
    invoke.reply.reject(std::move(title.error()));
    return true;
  }
  auto set = window->set_title(std::move(*title));
  set ? invoke.reply.resolve("null") : invoke.reply.reject(std::move(set.error()));
  return true;
}

}  // namespace

bool is_builtin_plugin(std::string_view name) {
  return std::find(kBuiltinPlugins.begin(), kBuiltinPlugins.end(), name) != kBuiltinPlugins.end();
}

bool invoke_builtin_plugin(const AppHandle& app, std::string_view plugin, Invoke& invoke) {
  if (plugin == "window") return invoke_window(app, invoke);
  return false;
}

}  // namespace quorvel::framework
