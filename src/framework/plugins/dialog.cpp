#include "framework/plugins/dialog.h"

#include <fmt/format.h>

#include "base/runtime.h"

namespace quorvel::framework::plugins {
namespace {

constexpr const char* kNotRegistered = "the dialog plugin is not registered";

struct DialogPluginState {
  std::shared_ptr<platform::Dialogs> dialogs;
};

Result<platform::MessageDialog> message_args(const InvokePayload& payload, std::string_view command) {
  platform::MessageDialog dialog;
  dialog.message = TRY(decode_arg<std::string>(payload, command, "message"));
  dialog.title = TRY(decode_arg<std::optional<std::string>>(payload, command, "title")).value_or("");
  auto kind = TRY(decode_arg<std::optional<std::string>>(payload, command, "kind"));
  if (!kind || *kind == "info") return dialog;
  if (*kind == "warning") dialog.kind = platform::MessageDialog::Kind::Warning;
  else if (*kind == "error") dialog.kind = platform::MessageDialog::Kind::Error;
  else
    return Err(invalid_args_text(
        "kind", command, fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", *kind)));
  return dialog;
}

// The page's alert: shown on a worker, since the dialog blocks until closed.
bool invoke_dialog(const AppHandle& app, Invoke& invoke) {
  if (invoke.command != "message") return false;
  auto state = app.try_state<DialogPluginState>();
  if (!state) {
    invoke.reply.reject(kNotRegistered);
    return true;
  }
  auto dialog = message_args(invoke.payload, invoke.command);
  if (!dialog) {
    invoke.reply.reject(std::move(dialog.error()));
    return true;
  }
  runtime::spawn([dialogs = state->dialogs, dialog = std::move(*dialog), reply = invoke.reply] {
    auto shown = dialogs->message(dialog);
    shown ? reply.resolve("null") : reply.reject(std::move(shown.error()));
  });
  return true;
}

}  // namespace

Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs) {
  Plugin plugin;
  plugin.name = kDialogPluginName;
  plugin.setup = [dialogs](AppHandle app) -> Status {
    auto chosen = dialogs ? dialogs : std::make_shared<platform::ZenityDialogs>();
    app.manage(DialogPluginState{std::move(chosen)});
    return Ok();
  };
  plugin.on_invoke = [](AppHandle app, Invoke invoke) { return invoke_dialog(app, invoke); };
  return plugin;
}

FileDialog file_dialog(const AppHandle& app) {
  auto state = app.try_state<DialogPluginState>();
  return FileDialog(state ? state->dialogs : nullptr);
}

FileDialog& FileDialog::add_filter(std::string name, std::vector<std::string> extensions) {
  filters_.push_back({std::move(name), std::move(extensions)});
  return *this;
}

FileDialog& FileDialog::set_file_name(std::string name) {
  file_name_ = std::move(name);
  return *this;
}

platform::DialogAnswer FileDialog::blocking_pick_file() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->pick_file(filters_);
}

platform::DialogAnswer FileDialog::blocking_pick_folder() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->pick_folder();
}

platform::DialogAnswer FileDialog::blocking_save_file() const {
  if (!dialogs_) return Err(kNotRegistered);
  return dialogs_->save_path(file_name_, filters_);
}

}  // namespace quorvel::framework::plugins
