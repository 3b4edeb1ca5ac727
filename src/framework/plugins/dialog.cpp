#include "framework/plugins/dialog.h"

namespace quorvel::framework::plugins {
namespace {

constexpr const char* kNotRegistered = "the dialog plugin is not registered";

struct DialogPluginState {
  std::shared_ptr<platform::Dialogs> dialogs;
};

}  // namespace

Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs) {
  Plugin plugin;
  plugin.name = kDialogPluginName;
  plugin.setup = [dialogs](AppHandle app) -> Status {
    auto chosen = dialogs ? dialogs : std::make_shared<platform::ZenityDialogs>();
    app.manage(DialogPluginState{std::move(chosen)});
    return Ok();
  };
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
