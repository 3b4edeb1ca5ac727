/*
 * Checks which commands the built-in context grants to the main window, and how a capability's
 * permission list is resolved into a lookup table. Most cases read one table built on first use
 * and compare it with expected numbers, key names and path patterns written out by hand, so a
 * change to the granted permissions has to be repeated here. The expectations depend on each
 * other: the key lists, the grants per key and the two totals describe the same rows. The last
 * case leaves the built-in data aside and resolves a small set of definitions of its own,
 * including ones that must fail.
 */
#include "config/capability.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_context.h"

namespace quorvel::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The context is a function-local static, so it is built once and the returned reference stays
// valid for the rest of the run. A context that fails to build surfaces here, in whichever test
// asks first.
const PermissionTable& table() {
  static const AppContext context = build_app_context().value();
  return *context.permissions;
}

// A key without a row counts as 0 rather than failing, so a comparison reports a missing grant as
// a plain number.
std::size_t grants(const std::string& key) {
  const auto* entries = table().allowed.find(key);
  return entries ? entries->size() : 0;
}

TEST(Capability, MainWindowCapability) {
  // Taken by value because the context it comes from is a temporary that ends with this statement.
  const Capability c = build_app_context().value().capability;
  EXPECT_EQ(c.identifier, "main");
  EXPECT_EQ(c.description, "Main window capability with file system and media access");
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.webviews.empty());
  EXPECT_TRUE(c.local);
  EXPECT_FALSE(c.remote);
  EXPECT_FALSE(c.platforms);
  // Has to stop the test on a mismatch, since the lines below index up to element 26.
  ASSERT_EQ(c.permissions.size(), 27u);
  EXPECT_EQ(c.permissions[0].identifier, "fs:default");
  EXPECT_EQ(c.permissions[16].identifier, "core:window:allow-set-title");
  EXPECT_EQ(c.permissions[26].identifier, "fs:scope");
  // Positions 0 to 25 are bare identifiers; just the last entry, fs:scope, carries paths.
  for (std::size_t i = 0; i < 26; ++i) EXPECT_FALSE(c.permissions[i].scope) << i;
  ASSERT_TRUE(c.permissions[26].scope);
  const std::vector<json::Value> attached = {json::Object{{"path", "$APPDATA/*"}}};
  EXPECT_EQ(c.permissions[26].scope->allow, attached);
  EXPECT_TRUE(c.permissions[26].scope->deny.empty());
}

TEST(Capability, TableCountsAndEveryGrantTheSame) {
  const PermissionTable& t = table();
  // The totals follow from the tests below. The key lists add up to 147 rows. The 24 fs keys hold
  // 5 + 6*4 + 17*3 = 80 entries, dialog 4 + 1 + 1 = 6, notification 2 + 15 = 17, and the other 104
  // keys one each: 80 + 6 + 17 + 104 = 207.
  EXPECT_EQ(t.allowed.rows().size(), 147u);
  EXPECT_EQ(t.allowed.entry_count(), 207u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_FALSE(t.app_command_check);
  // One expected entry serves for all rows: local, window main, and the defaults elsewhere. An
  // entry that gained any other restriction or scope would differ from it.
  framework::ResolvedEntry expected;
  expected.local = true;
  expected.windows = {"main"};
  for (const auto& [key, entries] : t.allowed.rows())
    for (const auto& e : entries) ASSERT_EQ(e, expected) << key;
  // Ordered by key, byte-wise.
  for (std::size_t i = 1; i < t.allowed.rows().size(); ++i)
    ASSERT_LT(t.allowed.rows()[i - 1].first, t.allowed.rows()[i].first);
}

// A key has one entry for each permission that grants it, because overlapping permissions are not
// merged. The counts therefore show how often the capability's permissions overlap on a command.
TEST(Capability, GrantsPerKey) {
  EXPECT_EQ(grants("plugin:fs|read_file"), 5u);
  // Six fs keys and one dialog key. The set is consulted before the fs prefix, otherwise its fs
  // members would be expected to have 3 entries.
  const std::set<std::string> four = {"plugin:fs|exists",         "plugin:fs|mkdir",
                                      "plugin:fs|read_dir",       "plugin:fs|read_text_file",
                                      "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
                                      "plugin:dialog|message"};
  std::size_t threes = 0;
  for (const auto& [key, entries] : table().allowed.rows()) {
    SCOPED_TRACE(key);
    if (key == "plugin:fs|read_file") continue;
    std::size_t want = 1;
    if (four.count(key)) {
      want = 4;
    } else if (key.starts_with("plugin:fs|")) {
      want = 3;
      ++threes;
    } else if (key == "plugin:notification|is_permission_granted") {
      want = 2;
    }
    EXPECT_EQ(entries.size(), want);
  }
  // 24 fs keys less read_file and the six with four entries leaves 17. Without this count the loop
  // would still pass if fs rows vanished from the table.
  EXPECT_EQ(threes, 17u);
  EXPECT_EQ(grants("plugin:notification|is_permission_granted"), 2u);
  EXPECT_EQ(grants("plugin:window|set_title"), 1u);
}

TEST(Capability, KeysOfEveryPlugin) {
  // Each command list is in byte-wise order, because it is compared in sequence with rows that the
  // table keeps sorted by key. A new command must be inserted at its sorted place.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "toolkit_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
        "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek",
        "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "set_title", "theme", "title"}},
  };
  std::map<std::string, std::vector<std::string>> actual;
  for (const auto& [key, entries] : table().allowed.rows()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The 7 is the length of "plugin:". For "plugin:fs|read" the bar is at 9, so substr(7, 2)
    // gives "fs" and the rest after the bar gives "read".
    actual[key.substr(7, bar - 7)].push_back(key.substr(bar + 1));
  }
  // Indexing adds an empty list for a plugin that the table lacks, so a missing plugin fails here,
  // while the size check below catches one that was not expected.
  for (const auto& [plugin, commands] : expected) EXPECT_THAT(actual[plugin], ElementsAreArray(commands)) << plugin;
  EXPECT_EQ(actual.size(), expected.size());
}

TEST(Capability, GlobalFileSystemScope) {
  const auto& scopes = table().global_scopes;
  ASSERT_EQ(scopes.size(), 1u);
  ASSERT_EQ(scopes.count("fs"), 1u);
  const std::vector<std::string> app = {"$APPCONFIG",      "$APPCONFIG/*", "$APPDATA",  "$APPDATA/*", "$APPLOCALDATA",
                                        "$APPLOCALDATA/*", "$APPCACHE",    "$APPCACHE/*", "$APPLOG",  "$APPLOG/*"};
  // The patterns are compared in order with repeats kept: the ten application paths twice, the
  // download pair three times, then the path attached to fs:scope. That is 20 + 6 + 1 = 27.
  std::vector<std::string> patterns = app;
  patterns.insert(patterns.end(), app.begin(), app.end());
  for (int i = 0; i < 3; ++i) patterns.insert(patterns.end(), {"$DOWNLOAD", "$DOWNLOAD/*"});
  patterns.push_back("$APPDATA/*");
  std::vector<json::Value> expected;
  for (const auto& p : patterns) expected.push_back(json::Object{{"path", p}});
  EXPECT_EQ(scopes.at("fs").allow, expected);
  EXPECT_EQ(scopes.at("fs").allow.size(), 27u);
  EXPECT_TRUE(scopes.at("fs").deny.empty());
}

// The resolution rules on a small capability of their own.
TEST(Capability, ResolutionExpandsSetsInOrderAndMergesNothing) {
  // Three permissions: one allows a, one allows a and b but denies c, and one has no commands,
  // just a scope.
  PermissionDefinitions defs;
  defs["core:demo"].permissions = {{"allow-a", {"a"}, {}, {}},
                                   {"both", {"a", "b"}, {"c"}, {}},
                                   {"scoped", {}, {}, {{json::Value("x")}, {json::Value("y")}}}};
  // The sets nest, outer holding pair. The set loop contains itself but is not reachable from the
  // default set, so it does not disturb the first resolution and fails only when named directly
  // below.
  defs["core:demo"].sets = {{"pair", {"allow-a", "scoped"}}, {"outer", {"pair", "both"}}, {"loop", {"loop"}}};
  defs["core:demo"].default_set = {"outer"};
  Capability c;
  c.windows = {"w*"};
  c.permissions = {{"core:demo:default", std::nullopt},
                   {"core:demo:allow-a", framework::Scope{{json::Value("z")}, {}}}};
  auto resolved = resolve_permissions(c, defs);
  ASSERT_TRUE(resolved) << resolved.error();
  // Command a is granted three times: by allow-a through default, outer and pair, by both through
  // outer, and by the explicit allow-a. Command b comes from both alone. The keys say plugin:demo
  // although the namespace is core:demo.
  EXPECT_EQ(resolved->allowed.find("plugin:demo|a")->size(), 3u);
  EXPECT_EQ(resolved->allowed.find("plugin:demo|b")->size(), 1u);
  EXPECT_EQ(resolved->denied.find("plugin:demo|c")->size(), 1u);
  EXPECT_EQ(resolved->allowed.find("plugin:demo|a")->front().windows, std::vector<std::string>{"w*"});
  // Scopes, unlike commands, are filed under the full namespace. The x comes from the default set
  // and the z from the later explicit entry, so the order of the capability's list is kept.
  EXPECT_EQ(resolved->global_scopes.at("core:demo"),
            (framework::Scope{{json::Value("x"), json::Value("z")}, {json::Value("y")}}));

  struct Bad {
    const char* identifier;
    const char* error;
  };
  // One case for each way a name can fail: a known namespace without that permission, an unknown
  // namespace, a set that includes itself, and a name without a colon.
  for (const Bad& bad : {Bad{"core:demo:missing", "Permission core:demo:missing not found"},
                         Bad{"nowhere:default", "unknown permission namespace `nowhere`"},
                         Bad{"core:demo:loop", "contains itself"}, Bad{"plain", "names no namespace"}}) {
    c.permissions = {{bad.identifier, std::nullopt}};
    auto failed = resolve_permissions(c, defs);
    ASSERT_FALSE(failed) << bad.identifier;
    EXPECT_THAT(failed.error(), HasSubstr(bad.error));
  }
}

}  // namespace
}  // namespace quorvel::config
