/*
 * Expands the main window's capability, through the permission definitions, into a table of
 * allowed and denied commands plus scope values per namespace. resolve_permissions splits each
 * identifier and hands it to a Resolver, which follows sets down to their permissions and collects
 * grants until finish turns them into the table. The Resolver is the state all entries share, so
 * later entries add to what earlier ones left. An error in one entry ends the whole run, and no
 * partial table comes out.
 */
#include "config/capability.h"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::config {
namespace {

using framework::ResolvedEntry;
using framework::Scope;

// Sets nest a few levels at most; deeper means a set reaches itself.
constexpr int kMaxSetDepth = 16;

// "allow-set-title" allows set_title.
std::string allow_name(std::string_view command) {
  constexpr std::string_view kPrefix = "allow-";
  std::string name;
  name.reserve(kPrefix.size() + command.size());
  name.append(kPrefix);
  for (char c : command) name.push_back(c == '_' ? '-' : c);
  return name;
}

// The identifier is hyphenated, but the granted command keeps its underscores: "set_title" gives
// the permission "allow-set-title" for the command "set_title".
Permission allow(std::string_view command) { return {allow_name(command), {std::string(command)}, {}, {}}; }

// A namespace of "allow-" permissions, one per command, whose default set
// holds those of `defaults`; `others` are defined but not in the set.
PermissionNamespace allow_namespace(std::initializer_list<std::string_view> defaults,
                                    std::initializer_list<std::string_view> others = {}) {
  PermissionNamespace ns;
  ns.permissions.reserve(defaults.size() + others.size());
  ns.default_set.reserve(defaults.size());
  for (std::string_view c : defaults) {
    ns.permissions.push_back(allow(c));
    ns.default_set.push_back(ns.permissions.back().identifier);
  }
  for (std::string_view c : others) ns.permissions.push_back(allow(c));
  return ns;
}

Scope path_scope(std::initializer_list<std::string_view> patterns) {
  Scope scope;
  for (std::string_view p : patterns) scope.allow.push_back(json::Object{{"path", std::string(p)}});
  return scope;
}

// Written out in full, since allow_namespace makes only permissions of one command each. The
// "allow-" sets pair a command list with a folder list: "allow-app-read" is "read-all" plus
// "scope-app". A member is looked up in this same namespace, so it must be defined here.
PermissionNamespace file_system() {
  const std::vector<std::string> read_all = {
      "read_dir", "read_file", "read",  "open",  "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
      "seek",     "stat",      "lstat", "fstat", "exists",         "watch",                "unwatch"};
  const std::vector<std::string> write_all = {"mkdir",    "create", "copy_file", "remove",     "rename",
                                              "truncate", "ftruncate", "write",  "write_file", "write_text_file"};
  PermissionNamespace ns;
  // A default set may name sets as well as permissions: "deny-default" is found in ns.sets and
  // expanded one level deeper.
  ns.default_set = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
  ns.permissions = {
      {"create-app-specific-dirs", {"mkdir"}, {}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists"},
       {},
       {}},
      {"deny-webview-data-linux", {}, {}, {}},
      {"deny-webview-data-windows", {}, {}, {}},
      allow("read_file"),
      {"read-all", read_all, {}, {}},
      {"write-all", write_all, {}, {}},
      {"scope-app", {}, {}, path_scope({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                                        "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"})},
      {"scope-download", {}, {}, path_scope({"$DOWNLOAD", "$DOWNLOAD/*"})},
      // Carries no values of its own: a capability attaches them.
      {"scope", {}, {}, {}},
  };
  ns.sets = {
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
      {"allow-app-read", {"read-all", "scope-app"}},
      {"allow-app-write", {"write-all", "scope-app"}},
      {"allow-download-write", {"write-all", "scope-download"}},
      {"allow-download-read", {"read-all", "scope-download"}},
  };
  return ns;
}

// "core:window" is the plugin "window"; other namespaces are their plugin.
std::string command_key(std::string_view ns, std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  // Drops the five characters of "core:", so "core:window" with "set_title" gives
  // "plugin:window|set_title".
  if (ns.starts_with("core:")) ns.remove_prefix(5);
  std::string key;
  key.reserve(kPrefix.size() + ns.size() + 1 + command.size());
  key.append(kPrefix).append(ns).append(1, '|').append(command);
  return key;
}

void add_scope(PermissionTable& table, const std::string& ns, const Scope& values) {
  // Returning before the lookup matters: operator[] would create an empty scope for a namespace
  // that got no values.
  if (values.allow.empty() && values.deny.empty()) return;
  // Values are appended without removing duplicates. For "main", "fs" gets the ten patterns of
  // "scope-app" twice, the two of "scope-download" three times and the one attached to "fs:scope":
  // 27 in all.
  Scope& scope = table.global_scopes[ns];
  scope.allow.insert(scope.allow.end(), values.allow.begin(), values.allow.end());
  scope.deny.insert(scope.deny.end(), values.deny.begin(), values.deny.end());
}

// Gathers the grants of one capability. It keeps a reference to the definitions, so these must
// outlive it. Every grant carries a copy of the same entry_, because windows and pages belong to
// the capability, not to a single permission.
class Resolver {
 public:
  Resolver(const Capability& capability, const PermissionDefinitions& definitions)
      : definitions_(definitions) {
    entry_.local = capability.local;
    entry_.remote_urls = capability.remote.value_or(std::vector<std::string>{});
    entry_.windows = capability.windows;
    entry_.webviews = capability.webviews;
  }

  // Looks a name up in a fixed order: "default", then sets, then permissions, so a set hides a
  // permission of the same name. Members of a set come back here through resolve_members until
  // permissions are reached.
  Status resolve(const std::string& ns, const std::string& name, int depth = 0) {
    // A capability's entry is at depth 0 and each level of members adds one. A set that names
    // itself is expanded at depths 0 to 16 and refused at 17, which bounds the recursion.
    if (depth > kMaxSetDepth) return Errf("permission set {}:{} contains itself", ns, name);
    auto found = definitions_.find(ns);
    if (found == definitions_.end()) return Errf("unknown permission namespace `{}`", ns);
    const PermissionNamespace& defs = found->second;
    if (name == "default") return resolve_members(ns, defs.default_set, depth);
    for (const PermissionSet& set : defs.sets)
      if (set.identifier == name) return resolve_members(ns, set.members, depth);
    for (const Permission& p : defs.permissions) {
      if (p.identifier != name) continue;
      // Without commands there is nothing to grant, so the permission only adds to the namespace's
      // scope. For one with commands, p.scope is not read.
      if (p.allow_commands.empty() && p.deny_commands.empty()) {
        add_scope(table_, ns, p.scope);
        return Ok();
      }
      // In "main", read_file is reached through fs:default, fs:allow-read-file, fs:read-all,
      // fs:allow-app-read and fs:allow-download-read, which makes five grants of
      // "plugin:fs|read_file".
      for (const std::string& c : p.allow_commands) allowed_.emplace_back(command_key(ns, c), entry_);
      for (const std::string& c : p.deny_commands) denied_.emplace_back(command_key(ns, c), entry_);
      return Ok();
    }
    return Errf("Permission {}:{} not found", ns, name);
  }

  PermissionTable& table() { return table_; }

  // The table with every grant made so far.
  PermissionTable finish() {
    // Commands enter the table only here; until now it holds scopes alone. The members are moved
    // from, so finish is called once, after the last resolve.
    table_.allowed = framework::CommandTable::from_grants(std::move(allowed_));
    table_.denied = framework::CommandTable::from_grants(std::move(denied_));
    return std::move(table_);
  }

 private:
  Status resolve_members(const std::string& ns, const std::vector<std::string>& members, int depth) {
    // Stops at the first member that fails. Grants of the members before it stay in the lists, so
    // a failed Resolver must not be finished.
    for (const std::string& m : members) TRY(resolve(ns, m, depth + 1));
    return Ok();
  }

  const PermissionDefinitions& definitions_;
  ResolvedEntry entry_;
  // Grants in the order they are made; sorted into the table at the end.
  std::vector<std::pair<std::string, ResolvedEntry>> allowed_;
  std::vector<std::pair<std::string, ResolvedEntry>> denied_;
  PermissionTable table_;
};

}  // namespace

// webviews and remote keep their defaults, so the grants name the window "main" and no remote
// page. Each identifier must be found in permission_definitions, or resolving fails as a whole.
Capability main_capability() {
  Capability c;
  c.identifier = "main";
  c.description = "Main window capability with file system and media access";
  c.windows = {"main"};
  c.local = true;
  for (const char* id :
       {"fs:default", "fs:allow-read-file", "fs:read-all", "fs:write-all", "fs:allow-app-read", "fs:allow-app-write",
        "fs:allow-download-write", "fs:allow-download-read", "fs:scope-download", "core:path:default",
        "core:event:default", "core:window:default", "core:app:default", "core:resources:default",
        "core:menu:default", "core:tray:default", "core:window:allow-set-title", "store:default",
        "notification:default", "notification:allow-is-permission-granted", "updater:default", "process:default",
        "dialog:default", "dialog:allow-confirm", "dialog:allow-message", "dialog:allow-ask"})
    c.permissions.push_back({id, std::nullopt});
  c.permissions.push_back({"fs:scope", path_scope({"$APPDATA/*"})});
  return c;
}

// A key must equal what precedes the last colon of an identifier: "core:window:default" needs the
// key "core:window".
PermissionDefinitions permission_definitions() {
  PermissionDefinitions d;
  d["core:app"] = allow_namespace({"version", "name", "toolkit_version", "identifier", "bundle_type",
                                   "supports_multiple_windows", "register_listener", "remove_listener"});
  d["core:event"] = allow_namespace({"listen", "unlisten", "emit", "emit_to"});
  d["core:menu"] = allow_namespace(
      {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
       "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"});
  d["core:path"] = allow_namespace(
      {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"});
  d["core:resources"] = allow_namespace({"close"});
  d["core:tray"] = allow_namespace({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                    "set_icon_with_as_template", "set_show_menu_on_left_click"});
  // Of the window's changes the default set allows only the maximise toggle
  // of the title bar; the title is a permission of its own.
  d["core:window"] = allow_namespace(
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
       "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
       "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
      {"set_title"});
  PermissionNamespace dialog = allow_namespace({"message", "open", "save"});
  // The page's confirm and ask dialogs are shown through message.
  dialog.permissions.push_back({"allow-confirm", {"message"}, {}, {}});
  // Pushed after allow_namespace has built the default set, so dialog:default does not include it;
  // a capability has to name it.
  dialog.permissions.push_back({"allow-ask", {"message"}, {}, {}});
  d["dialog"] = std::move(dialog);
  d["fs"] = file_system();
  d["notification"] = allow_namespace(
      {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
       "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
       "delete_channel", "create_channel", "permission_state"});
  d["process"] = allow_namespace({"exit", "restart"});
  d["store"] = allow_namespace({"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                                "values", "entries", "length", "reload", "save"});
  d["updater"] = allow_namespace({"check", "download", "install", "download_and_install"});
  return d;
}

Result<PermissionTable> resolve_permissions(const Capability& capability, const PermissionDefinitions& definitions) {
  Resolver resolver(capability, definitions);
  for (const CapabilityPermission& entry : capability.permissions) {
    auto colon = entry.identifier.rfind(':');
    // "core:window:allow-set-title" splits into "core:window" and "allow-set-title". A leading
    // colon would leave an empty namespace and is refused too, while "fs:" passes and leaves
    // resolve to look up an empty name.
    if (colon == std::string::npos || colon == 0)
      return Errf("permission identifier `{}` names no namespace", entry.identifier);
    std::string ns = entry.identifier.substr(0, colon);
    TRY(resolver.resolve(ns, entry.identifier.substr(colon + 1)));
    // Runs after resolve, so the entry's values follow the permission's own. They join the scope
    // of the whole namespace, not just of this entry's commands.
    if (entry.scope) add_scope(resolver.table(), ns, *entry.scope);
  }
  return resolver.finish();
}

}  // namespace quorvel::config
