/*
 * Serves key-value stores to pages through plugin commands and to the program through
 * `open_store`, both backed by one registry of store files. Setup picks the data folder and hands
 * the registry to the application, so `load`, `get_store` and `open_store` fail before it has run.
 * A page first calls `load`, which opens the file, fills in defaults and returns a resource id;
 * the commands that read or change a store find it by that id. Changes are made in the shared
 * store object and then, if the page kept auto-save, written to disk.
 */
#include "framework/plugins/store.h"

#include <map>
#include <mutex>

#include "framework/ipc_server.h"
#include "framework/plugin_commands.h"
#include "framework/single_instance.h"

namespace quorvel::framework::plugins {
namespace {

// A store as a page holds it: the shared store object of the file, with the
// page's defaults and whether each change is written at once.
struct PageStore {
  std::shared_ptr<platform::Store> store;
  // Used twice: `load` fills in missing keys from it, and `reset` makes it the whole content.
  json::Object defaults;
  bool auto_save = true;
};

// The mutex and the map sit behind shared pointers so that the struct can be moved into the
// application's managed state; a mutex itself cannot be moved.
struct StorePluginState {
  std::shared_ptr<const platform::Paths> paths;  // kept alive for the registry
  std::shared_ptr<platform::StoreRegistry> registry;
  // File name -> the id of its page store, so a second load answers the same.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, ResourceId, std::less<>>> loaded =
      std::make_shared<std::map<std::string, ResourceId, std::less<>>>();
};

Result<std::shared_ptr<StorePluginState>> store_state(const AppHandle& app) {
  auto state = app.try_state<StorePluginState>();
  if (!state) return Err("the store plugin is not registered");
  return state;
}

// An id that is unknown or already closed fails here, before the command touches a store. The
// returned pointer keeps the page store alive until the command ends.
Result<std::shared_ptr<PageStore>> page_store(const AppHandle& app, const Invoke& invoke) {
  auto rid = TRY(decode_rid(invoke));
  return app.resources().get<PageStore>(rid);
}

Result<std::string> key_arg(const Invoke& invoke) {
  return decode_arg<std::string>(invoke.payload, invoke.command, "key");
}

// After a change: written at once unless the page turned that off.
CommandAnswer changed(const PageStore& page, json::Value answer = nullptr) {
  // A failed save becomes the command's error, but the change already made in memory is not
  // undone.
  if (page.auto_save) TRY(page.store->save());
  return answer;
}

// Opens a file for a page, or answers the id it already has. On a repeated load the options are
// still checked but not applied: the defaults and auto-save of the first load stay in force.
CommandAnswer load(const AppHandle& app, Invoke& invoke) {
  auto state = TRY(store_state(app));
  auto path = TRY(decode_arg<std::string>(invoke.payload, invoke.command, "path"));
  auto options = TRY(decode_arg<std::optional<json::Value>>(invoke.payload, invoke.command, "options"));
  json::Object defaults;
  bool auto_save = true;
  if (options && options->is_object()) {
    // A null `defaults` counts as none; another non-object value is an error.
    if (const json::Value* d = options->find("defaults"); d && !d->is_null()) {
      if (!d->is_object()) return Err(invalid_args_text("options", invoke.command, "`defaults` must be an object"));
      defaults = d->as_object();
    }
    // true, false, or a delay in milliseconds (written at once here).
    if (const json::Value* a = options->find("autoSave"); a && a->is_bool()) auto_save = a->as_bool();
  } else if (options && !options->is_null()) {
    return Err(invalid_args_text("options", invoke.command, "expected an object"));
  }
  // Held from the lookup to the insertion, so two simultaneous loads of one path cannot create two
  // page stores.
  std::lock_guard lock(*state->mutex);
  if (auto it = state->loaded->find(path); it != state->loaded->end()) {
    if (app.resources().get<PageStore>(it->second)) return json::Value(it->second);
    state->loaded->erase(it);  // closed meanwhile
  }
  auto store = TRY(state->registry->open_store(path));
  // Stored values win: defaults {size: 2, theme: "dark"} over a file with {size: 5} give size 5
  // and theme "dark". Nothing is saved here, so the added keys reach the disk with a later save.
  for (const auto& [key, value] : defaults)
    if (!store->get(key)) store->set(key, value);
  auto page = std::make_shared<PageStore>(PageStore{std::move(store), std::move(defaults), auto_save});
  ResourceId rid = app.resources().add(page);
  state->loaded->emplace(path, rid);
  return json::Value(rid);
}

// Answers null instead of opening the file. An id whose resource is gone also gives null, and its
// entry is left for the next `load` to erase.
CommandAnswer get_store(const AppHandle& app, Invoke& invoke) {
  auto state = TRY(store_state(app));
  auto path = TRY(decode_arg<std::string>(invoke.payload, invoke.command, "path"));
  std::lock_guard lock(*state->mutex);
  auto it = state->loaded->find(path);
  if (it == state->loaded->end() || !app.resources().get<PageStore>(it->second)) return json::Value(nullptr);
  return json::Value(it->second);
}

PluginCommands store_commands() {
  PluginCommands c;
  c["load"] = load;
  c["get_store"] = get_store;
  c["set"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    auto key = TRY(key_arg(inv));
    auto value = TRY(decode_arg<std::optional<json::Value>>(inv.payload, inv.command, "value"));
    // A missing value is stored as null, so the key exists afterwards.
    page->store->set(key, value ? std::move(*value) : json::Value(nullptr));
    return changed(*page);
  };
  // [value, whether the key exists]
  c["get"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    auto value = page->store->get(TRY(key_arg(inv)));
    // The flag tells a stored null, [null, true], from a missing key, [null, false].
    return json::Value(json::Array{value ? *value : json::Value(nullptr), json::Value(value.has_value())});
  };
  c["has"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    return json::Value(page->store->get(TRY(key_arg(inv))).has_value());
  };
  c["delete"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    bool removed = page->store->remove(TRY(key_arg(inv)));
    // Nothing changed, so the save is skipped.
    if (!removed) return json::Value(false);
    return changed(*page, true);
  };
  c["clear"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    page->store->replace({});
    return changed(*page);
  };
  // Back to the page's defaults (none: empty).
  c["reset"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    // Replaces the whole content, so keys without a default disappear.
    page->store->replace(page->defaults);
    return changed(*page);
  };
  c["keys"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    json::Array keys;
    for (auto& [key, value] : TRY(page_store(app, inv))->store->entries()) keys.emplace_back(key);
    return json::Value(std::move(keys));
  };
  c["values"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    json::Array values;
    for (auto& [key, value] : TRY(page_store(app, inv))->store->entries()) values.push_back(value);
    return json::Value(std::move(values));
  };
  c["entries"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    json::Array entries;
    for (auto& [key, value] : TRY(page_store(app, inv))->store->entries())
      entries.emplace_back(json::Array{json::Value(key), value});
    return json::Value(std::move(entries));
  };
  c["length"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    return json::Value(TRY(page_store(app, inv))->store->entries().size());
  };
  c["reload"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    TRY(page->store->reload());
    return json::Value(nullptr);
  };
  c["save"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto page = TRY(page_store(app, inv));
    // Writes regardless of `auto_save`; a page that turned it off relies on this command.
    TRY(page->store->save());
    return json::Value(nullptr);
  };
  return c;
}

}  // namespace

Plugin store_plugin(std::shared_ptr<const platform::Paths> paths, platform::ReservedFiles reserved) {
  // The token file is replaced through a temporary file beside it, which holds the token too.
  reserved.prefixes.emplace_back(kIpcInfoFile);
  reserved.names.emplace_back(kSingleInstanceSocketFile);
  Plugin plugin;
  plugin.name = kStorePluginName;
  plugin.setup = [paths, reserved = std::move(reserved)](AppHandle app) -> Status {
    std::shared_ptr<const platform::Paths> resolver = paths;
    if (!resolver && !app.config().app_data_dir.empty()) {
      auto fixed = std::make_shared<platform::FixedPaths>();
      fixed->app_data = app.config().app_data_dir;
      resolver = fixed;
    }
    if (!resolver) {
      // The system paths object is not owned here, so the deleter does nothing.
      resolver = std::shared_ptr<const platform::Paths>(&platform::system_paths(),
                                                        [](const platform::Paths*) {});
    }
    StorePluginState state;
    state.paths = resolver;
    state.registry = std::make_shared<platform::StoreRegistry>(*resolver, reserved);
    app.manage(std::move(state));
    return Ok();
  };
  // The command table is built once, with the plugin, and kept by the handler.
  plugin.on_invoke = [commands = store_commands()](AppHandle app, Invoke invoke) {
    return run_plugin_command(commands, app, invoke);
  };
  return plugin;
}

// Gives the program the store without a page store around it: no defaults are filled in, and the
// caller must save its own changes.
Result<std::shared_ptr<platform::Store>> open_store(const AppHandle& app, std::string_view name) {
  auto state = TRY(store_state(app));
  return state->registry->open_store(name);
}

}  // namespace quorvel::framework::plugins
