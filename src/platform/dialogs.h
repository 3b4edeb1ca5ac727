// File dialogs: pick a file, pick a folder, choose where to save; and a
// message box. Every call blocks until the user closes the dialog, so callers
// run it on a blocking worker. None means cancelled; without a desktop every
// dialog is cancelled and a message only goes to the log.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
  bool operator==(const FileFilter&) const = default;
};

using DialogAnswer = Result<std::optional<std::filesystem::path>>;

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string message;
  std::string title;  // empty: the desktop's default
  Kind kind = Kind::Info;
  bool operator==(const MessageDialog&) const = default;
};

// The page's open dialog: files or folders, one or several.
struct OpenDialog {
  std::string title;  // empty: the desktop's default
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::string default_path;  // empty: the desktop's default
  bool operator==(const OpenDialog&) const = default;
};

using OpenAnswer = Result<std::optional<std::vector<std::filesystem::path>>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogAnswer pick_file(const std::vector<FileFilter>& filters) = 0;
  virtual DialogAnswer pick_folder() = 0;
  virtual DialogAnswer save_path(std::string_view proposed_name,
                                 const std::vector<FileFilter>& filters) = 0;
  // Returns once the user has closed the message.
  virtual Status message(const MessageDialog& dialog) = 0;
  virtual OpenAnswer open(const OpenDialog& dialog) = 0;
};

// zenity on a desktop (DISPLAY or WAYLAND_DISPLAY set and zenity on PATH).
class ZenityDialogs final : public Dialogs {
 public:
  using GetEnv = std::function<std::optional<std::string>(const char*)>;
  explicit ZenityDialogs(std::string program = "zenity", GetEnv get_env = {});
  DialogAnswer pick_file(const std::vector<FileFilter>& filters) override;
  DialogAnswer pick_folder() override;
  DialogAnswer save_path(std::string_view proposed_name,
                         const std::vector<FileFilter>& filters) override;
  Status message(const MessageDialog& dialog) override;
  OpenAnswer open(const OpenDialog& dialog) override;

 private:
  bool available() const;
  // zenity's standard output, or none when the dialog was closed.
  Result<std::optional<std::string>> run_zenity(std::vector<std::string> args);
  DialogAnswer run(std::vector<std::string> args);
  std::string program_;
  GetEnv get_env_;
};

Dialogs& system_dialogs();

// A fake that answers from a script, in order, and records each request.
// With the script used up, every dialog is cancelled.
class ScriptedDialogs final : public Dialogs {
 public:
  struct Request {
    enum Kind { kPickFile, kPickFolder, kSavePath } kind;
    std::string proposed_name;
    std::vector<FileFilter> filters;
    bool operator==(const Request&) const = default;
  };
  void push_answer(DialogAnswer answer);
  std::vector<Request> requests() const;
  // The messages shown, oldest first.
  std::vector<MessageDialog> messages() const;

  DialogAnswer pick_file(const std::vector<FileFilter>& filters) override;
  DialogAnswer pick_folder() override;
  DialogAnswer save_path(std::string_view proposed_name,
                         const std::vector<FileFilter>& filters) override;
  Status message(const MessageDialog& dialog) override;
  // Answered from the same script: a path is a one-path choice.
  OpenAnswer open(const OpenDialog& dialog) override;
  std::vector<OpenDialog> opened() const;

 private:
  DialogAnswer answer(Request request);
  std::vector<OpenDialog> opened_;
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> script_;
  std::vector<Request> requests_;
  std::vector<MessageDialog> messages_;
};

}  // namespace quorvel::platform
