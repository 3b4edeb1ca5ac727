#include "platform/dialogs.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kLogTarget = "quorvel::platform::dialogs";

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

DialogAnswer ZenityDialogs::run(std::vector<std::string> args) {
  auto display = get_env_("DISPLAY");
  auto wayland = get_env_("WAYLAND_DISPLAY");
  bool desktop = (display && !display->empty()) || (wayland && !wayland->empty());
  if (!desktop || !find_program(program_)) {
    log::info(kLogTarget, "no desktop dialog available; answering as cancelled");
    return std::optional<std::filesystem::path>{};
  }
  ProcessOptions options{.program = program_, .args = std::move(args),
                         .stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe};
  auto output = TRY(run_process(options, ""));
  auto code = output.status.code();
  if (code && *code == 0) {
    std::string path = output.stdout_text;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.empty()) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(path);
  }
  if (code && *code == 1) return std::optional<std::filesystem::path>{};  // closed or cancelled
  std::string detail = output.stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return Errf("{} failed ({}){}{}", program_, output.status.to_string(),
              detail.empty() ? "" : ": ", detail);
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
