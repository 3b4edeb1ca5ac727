#include "platform/dialogs.h"

#include <algorithm>
#include <cstdlib>

#include "base/debug_quote.h"
#include "base/log.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kDialogsLogTarget = "quorvel::platform::dialogs";

// zenity's filter form: "Name | *.a *.b". A "|" in the name would split it.
std::string filter_arg(const FileFilter& filter) {
  std::string name = filter.name;
  std::replace(name.begin(), name.end(), '|', '/');
  std::string arg = "--file-filter=" + name + " |";
  for (const auto& ext : filter.extensions) arg += " *." + ext;
  return arg;
}

}  // namespace

ZenityDialogs::ZenityDialogs(std::string program, GetEnv get_env)
    : program_(std::move(program)), get_env_(std::move(get_env)) {
  if (!get_env_) {
    get_env_ = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
}

bool ZenityDialogs::available() const {
  auto display = get_env_("DISPLAY");
  auto wayland = get_env_("WAYLAND_DISPLAY");
  bool desktop = (display && !display->empty()) || (wayland && !wayland->empty());
  return desktop && find_program(program_);
}

// Exit 0: answered, 1: closed or cancelled; anything else fails.
Result<std::optional<std::string>> ZenityDialogs::run_zenity(std::vector<std::string> args) {
  ProcessOptions options{.program = program_, .args = std::move(args),
                         .stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe};
  auto output = TRY(run_process(options, ""));
  auto code = output.status.code();
  if (code && *code == 0) return std::optional<std::string>(std::move(output.stdout_text));
  if (code && *code == 1) return std::optional<std::string>{};
  std::string detail = output.stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return Errf("{} failed ({}){}{}", program_, output.status.to_string(),
              detail.empty() ? "" : ": ", detail);
}

DialogAnswer ZenityDialogs::run(std::vector<std::string> args) {
  if (!available()) {
    log::info(kDialogsLogTarget, "no desktop dialog available; answering as cancelled");
    return std::optional<std::filesystem::path>{};
  }
  auto answered = TRY(run_zenity(std::move(args)));
  if (!answered) return std::optional<std::filesystem::path>{};
  std::string path = std::move(*answered);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(path);
}

Status ZenityDialogs::message(const MessageDialog& dialog) {
  if (!available()) {
    log::info(kDialogsLogTarget, "no desktop dialog available; message not shown: {} {}", debug_quote(dialog.title),
              debug_quote(dialog.message));
    return Ok();
  }
  const char* kind = dialog.kind == MessageDialog::Kind::Warning ? "--warning"
                     : dialog.kind == MessageDialog::Kind::Error ? "--error"
                                                                 : "--info";
  // Page text is shown as it stands, not read as markup.
  std::vector<std::string> args{kind, "--no-markup", "--text=" + dialog.message};
  if (!dialog.title.empty()) args.push_back("--title=" + dialog.title);
  TRY(run_zenity(std::move(args)));
  return Ok();
}

DialogAnswer ZenityDialogs::pick_file(const std::vector<FileFilter>& filters) {
  std::vector<std::string> args{"--file-selection"};
  for (const auto& f : filters) args.push_back(filter_arg(f));
  return run(std::move(args));
}

DialogAnswer ZenityDialogs::pick_folder() { return run({"--file-selection", "--directory"}); }

DialogAnswer ZenityDialogs::save_path(std::string_view proposed_name,
                                      const std::vector<FileFilter>& filters) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
  if (!proposed_name.empty()) args.push_back("--filename=" + std::string(proposed_name));
  for (const auto& f : filters) args.push_back(filter_arg(f));
  return run(std::move(args));
}

Dialogs& system_dialogs() {
  static ZenityDialogs dialogs;
  return dialogs;
}

void ScriptedDialogs::push_answer(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<MessageDialog> ScriptedDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

Status ScriptedDialogs::message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  messages_.push_back(dialog);
  return Ok();
}

DialogAnswer ScriptedDialogs::answer(Request request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (script_.empty()) return std::optional<std::filesystem::path>{};
  DialogAnswer next = std::move(script_.front());
  script_.pop_front();
  return next;
}

DialogAnswer ScriptedDialogs::pick_file(const std::vector<FileFilter>& filters) {
  return answer({Request::kPickFile, "", filters});
}
DialogAnswer ScriptedDialogs::pick_folder() { return answer({Request::kPickFolder, "", {}}); }
DialogAnswer ScriptedDialogs::save_path(std::string_view proposed_name,
                                        const std::vector<FileFilter>& filters) {
  return answer({Request::kSavePath, std::string(proposed_name), filters});
}

}  // namespace quorvel::platform
