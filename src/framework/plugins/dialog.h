// The dialog plugin: blocking file dialogs built from the application
// handle. A pick waits until the user closes the dialog, so it runs on a
// blocking worker, never on a thread that drives tasks. The pages reach its
// message box ("message": `message`, `title`, `kind`).
//
//   auto picked = TRY(plugins::file_dialog(app)
//                         .add_filter("Database Files", {"db"})
//                         .blocking_pick_file());   // none: cancelled
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/dialogs.h"

namespace quorvel::framework::plugins {

inline constexpr const char* kDialogPluginName = "dialog";

// Without `dialogs`, the desktop's (zenity, or cancelled when headless).
Plugin dialog_plugin(std::shared_ptr<platform::Dialogs> dialogs = nullptr);

class FileDialog {
 public:
  explicit FileDialog(std::shared_ptr<platform::Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  FileDialog& add_filter(std::string name, std::vector<std::string> extensions);
  // The proposed name of a save dialog.
  FileDialog& set_file_name(std::string name);

  platform::DialogAnswer blocking_pick_file() const;
  platform::DialogAnswer blocking_pick_folder() const;
  platform::DialogAnswer blocking_save_file() const;

 private:
  std::shared_ptr<platform::Dialogs> dialogs_;  // null: the plugin is not registered
  std::vector<platform::FileFilter> filters_;
  std::string file_name_;
};

FileDialog file_dialog(const AppHandle& app);

}  // namespace quorvel::framework::plugins
