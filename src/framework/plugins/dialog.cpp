/*
 * Shows message, open and save dialogs for the pages and file dialogs for the program, both
 * through the platform::Dialogs object that the plugin's setup puts in the app's state. A page
 * command decodes its arguments where it is called, so bad ones are refused at once, then shows
 * the dialog on a worker that settles the reply. FileDialog instead blocks its caller and returns
 * the answer directly. Without setup, both routes end in the same "not registered" error.
 */
#include "framework/plugins/dialog.h"

#include "base/format.h"
#include "base/runtime.h"
#include "framework/plugin_commands.h"

namespace quorvel::framework::plugins {
namespace {

constexpr const char* kNotRegistered = "the dialog plugin is not registered";

// Workers copy the shared pointer out of this state, so the Dialogs object lives as long as a
// dialog is open, even if the app drops the state meanwhile.
struct DialogPluginState {
  std::shared_ptr<platform::Dialogs> dialogs;
};

Result<platform::MessageDialog> message_args(const InvokePayload& payload, std::string_view command) {
  platform::MessageDialog dialog;
  dialog.message = TRY(decode_arg<std::string>(payload, command, "message"));
  dialog.title = TRY(decode_arg<std::optional<std::string>>(payload, command, "title")).value_or("");
  auto kind = TRY(decode_arg<std::optional<std::string>>(payload, command, "kind"));
  // An absent kind and "info" both leave the default kind of MessageDialog in place; an unknown
  // word is an error rather than a fallback.
  if (!kind || *kind == "info") return dialog;
  if (*kind == "warning") dialog.kind = platform::MessageDialog::Kind::Warning;
  else if (*kind == "error") dialog.kind = platform::MessageDialog::Kind::Error;
  else
    return Err(invalid_args_text(
        "kind", command, quorvel::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", *kind)));
  return dialog;
}

// Fails when setup has not run for this app, as the state is managed only there.
Result<std::shared_ptr<DialogPluginState>> dialog_state(const AppHandle& app) {
  auto state = app.try_state<DialogPluginState>();
  if (!state) return Err(kNotRegistered);
  return state;
}

// The dialog blocks until closed, so it is shown on a worker.
template <class Show>
CommandAnswer on_worker(const Invoke& invoke, Show show) {
  // The Invoke ends when on_invoke returns, before the dialog closes, so the worker takes its own
  // copy of the reply, and Show must own what it uses.
  runtime::spawn([show = std::move(show), reply = invoke.reply] {
    Result<json::Value> answer = show();
    answer ? reply.resolve_value(*answer) : reply.reject(std::move(answer.error()));
  });
  // Tells run_plugin_command to send nothing, since the worker will.
  return Deferred{};
}

// The `options` member of open and save; absent is no options.
struct PageDialogOptions {
  std::string title;
  std::vector<platform::FileFilter> filters;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
};

Result<PageDialogOptions> dialog_options(const Invoke& invoke) {
  auto fail = [&](std::string_view why) { return Err(invalid_args_text("options", invoke.command, why)); };
  auto options = TRY(decode_arg<std::optional<json::Value>>(invoke.payload, invoke.command, "options"));
  PageDialogOptions out;
  if (!options) return out;
  if (!options->is_object()) return fail("expected an object");
  // Both helpers leave the default untouched when the member is absent or null, and name the
  // member in the error when it has the wrong type.
  auto text = [&](const char* key, std::string& into) -> Status {
    const json::Value* v = options->find(key);
    if (!v || v->is_null()) return Ok();
    if (!v->is_string()) return fail(quorvel::format("`{}` must be a string", key));
    into = v->as_string();
    return Ok();
  };
  auto flag = [&](const char* key, bool& into) -> Status {
    const json::Value* v = options->find(key);
    if (!v || v->is_null()) return Ok();
    if (!v->is_bool()) return fail(quorvel::format("`{}` must be a boolean", key));
    into = v->as_bool();
    return Ok();
  };
  TRY(text("title", out.title));
  TRY(text("defaultPath", out.default_path));
  TRY(flag("multiple", out.multiple));
  TRY(flag("directory", out.directory));
  if (const json::Value* filters = options->find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) return fail("`filters` must be a list");
    // One malformed filter refuses the whole call; no filter is dropped silently. An empty list of
    // extensions is accepted.
    for (const json::Value& f : filters->as_array()) {
      const json::Value* name = f.find("name");
      const json::Value* extensions = f.find("extensions");
      if (!name || !name->is_string() || !extensions || !extensions->is_array())
        return fail("a filter needs a `name` and a list of `extensions`");
      platform::FileFilter filter{name->as_string(), {}};
      for (const json::Value& e : extensions->as_array()) {
        if (!e.is_string()) return fail("a filter's extensions must be strings");
        filter.extensions.push_back(e.as_string());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

PluginCommands dialog_commands() {
  PluginCommands c;
  // The page's alert (and its confirm and ask, which are shown as messages).
  c["message"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = TRY(dialog_state(app));
    auto dialog = TRY(message_args(invoke.payload, invoke.command));
    return on_worker(invoke, [dialogs = state->dialogs, dialog = std::move(dialog)]() -> Result<json::Value> {
      TRY(dialogs->message(dialog));
      return json::Value(nullptr);
    });
  };
  // null when cancelled; one path, or a list with `multiple`.
  c["open"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = TRY(dialog_state(app));
    auto options = TRY(dialog_options(invoke));
    platform::OpenDialog dialog{options.title, options.filters, options.multiple, options.directory,
                                options.default_path};
    return on_worker(invoke, [dialogs = state->dialogs, dialog = std::move(dialog)]() -> Result<json::Value> {
      // Two layers: TRY passes a failure on to reject, while an empty optional means the user
      // cancelled and resolves to null.
      auto picked = TRY(dialogs->open(dialog));
      if (!picked) return json::Value(nullptr);
      json::Array paths;
      for (const auto& p : *picked) paths.emplace_back(p.string());
      // The shape of the answer follows the request, not the number of files picked: one file
      // /a/b.db gives "/a/b.db" without `multiple` and ["/a/b.db"] with it. An empty pick without
      // `multiple` counts as cancelled.
      if (!dialog.multiple) return paths.empty() ? json::Value(nullptr) : paths.front();
      return json::Value(std::move(paths));
    });
  };
  c["save"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = TRY(dialog_state(app));
    auto options = TRY(dialog_options(invoke));
    // The worker moves the decoded options in, so nothing it reads belongs to the page's call.
    return on_worker(invoke, [dialogs = state->dialogs, options = std::move(options)]() -> Result<json::Value> {
      auto picked = TRY(dialogs->save_path(options.default_path, options.filters));
      if (!picked) return json::Value(nullptr);
      return json::Value(picked->string());
    });
  };
  return c;
}

}  // namespace

Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs) {
  Plugin plugin;
  plugin.name = kDialogPluginName;
  // The zenity dialogs are created only in setup and only when the caller gave none, so tests or a
  // program can supply their own.
  plugin.setup = [dialogs](AppHandle app) -> Status {
    auto chosen = dialogs ? dialogs : std::make_shared<platform::ZenityDialogs>();
    app.manage(DialogPluginState{std::move(chosen)});
    return Ok();
  };
  // The table is built once, with the plugin, and kept in the closure; calls only look names up in
  // it.
  plugin.on_invoke = [commands = dialog_commands()](AppHandle app, Invoke invoke) {
    return run_plugin_command(commands, app, invoke);
  };
  return plugin;
}

// Does not fail when the plugin is missing: the null pointer is carried along, so a chain of
// setters still works and the blocking call at its end returns the error.
FileDialog file_dialog(const AppHandle& app) {
  auto state = app.try_state<DialogPluginState>();
  return FileDialog(state ? state->dialogs : nullptr);
}

// Filters add up in the order of the calls, whereas set_file_name replaces the earlier name.
FileDialog& FileDialog::add_filter(std::string name, std::vector<std::string> extensions) {
  filters_.push_back({std::move(name), std::move(extensions)});
  return *this;
}

FileDialog& FileDialog::set_file_name(std::string name) {
  file_name_ = std::move(name);
  return *this;
}

// Holds the calling thread until the dialog is answered; neither this nor the two calls below
// moves to a worker by itself.
platform::DialogAnswer FileDialog::blocking_pick_file() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->pick_file(filters_);
}

// Filters and the proposed name play no part in picking a folder.
platform::DialogAnswer FileDialog::blocking_pick_folder() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->pick_folder();
}

// The only one of the three that uses the proposed file name, passed in the place where the page's
// save command passes `defaultPath`.
platform::DialogAnswer FileDialog::blocking_save_file() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->save_path(file_name_, filters_);
}

}  // namespace quorvel::framework::plugins
