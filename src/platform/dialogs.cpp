/*
 * Turns each dialog request into a zenity command line, waits for the process and reads the answer
 * from its exit code and standard output. The dialogs with a one-path answer go through run, which
 * checks for a desktop first; open and message make that check themselves, since they treat the
 * output differently, and all of them meet in run_zenity. A cancelled dialog is a success holding
 * an empty optional, while an error means that zenity could not be run or failed. The scripted
 * dialogs keep their queue and records under one mutex and, except for message, take their answers
 * from answer.
 */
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
  // Works on a copy, as the caller's filter is const. The name "Audio|Video" with the extensions
  // wav and mp4 gives "--file-filter=Audio/Video | *.wav *.mp4".
  std::string name = filter.name;
  std::replace(name.begin(), name.end(), '|', '/');
  std::string arg = "--file-filter=" + name + " |";
  for (const auto& ext : filter.extensions) arg += " *." + ext;
  return arg;
}

}  // namespace

ZenityDialogs::ZenityDialogs(std::string program, GetEnv get_env)
    : program_(std::move(program)), get_env_(std::move(get_env)) {
  // An empty function stands for the real environment. A missing variable becomes nullopt here,
  // because a std::string must not be built from a null pointer.
  if (!get_env_) {
    get_env_ = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
}

// Looked up again for every dialog, so a changed environment or a newly installed program counts
// at once. A variable that is set but empty counts as unset: DISPLAY="" alone is no desktop.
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
  // The code is an optional: a process that ended without one matches neither test and is reported
  // as a failure below.
  if (code && *code == 0) return std::optional<std::string>(std::move(output.stdout_text));
  if (code && *code == 1) return std::optional<std::string>{};
  // Line ends are trimmed so that the text can close a one-line error; with nothing left, the
  // colon before it is dropped too.
  std::string detail = output.stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return Errf("{} failed ({}){}{}", program_, output.status.to_string(),
              detail.empty() ? "" : ": ", detail);
}

// For dialogs that give one path. Having no desktop and the user cancelling both come back as an
// empty optional, so callers cannot tell them apart; only the log does.
DialogAnswer ZenityDialogs::run(std::vector<std::string> args) {
  if (!available()) {
    log::info(kDialogsLogTarget, "no desktop dialog available; answering as cancelled");
    return std::optional<std::filesystem::path>{};
  }
  auto answered = TRY(run_zenity(std::move(args)));
  if (!answered) return std::optional<std::filesystem::path>{};
  std::string path = std::move(*answered);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // An exit code of 0 with nothing but line ends printed has no path in it, so it is answered as
  // cancelled rather than with an empty path.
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
  // The result is dropped on purpose: exit code 1, a closed message, is as good as 0 here, and
  // only a failed run is passed on.
  TRY(run_zenity(std::move(args)));
  return Ok();
}

// Cannot use run, which would take several printed lines as one path; it shares only run_zenity
// and splits the output itself.
OpenAnswer ZenityDialogs::open(const OpenDialog& dialog) {
  if (!available()) {
    log::info(kDialogsLogTarget, "no desktop dialog available; answering as cancelled");
    return std::optional<std::vector<std::filesystem::path>>{};
  }
  std::vector<std::string> args{"--file-selection"};
  if (dialog.directory) args.push_back("--directory");
  // One path a line: a line feed in a file name is the one case this splits wrongly.
  if (dialog.multiple) args.insert(args.end(), {"--multiple", "--separator=\n"});
  if (!dialog.title.empty()) args.push_back("--title=" + dialog.title);
  if (!dialog.default_path.empty()) args.push_back("--filename=" + dialog.default_path);
  for (const auto& f : dialog.filters) args.push_back(filter_arg(f));
  auto answered = TRY(run_zenity(std::move(args)));
  if (!answered) return std::optional<std::vector<std::filesystem::path>>{};
  std::vector<std::filesystem::path> paths;
  std::size_t start = 0;
  const std::string& text = *answered;
  // Takes one line per turn. For "/a\n/b\n", start goes 0, 3, 6 and the loop ends at the size, 6.
  // Without the last line feed, end becomes the size, 5, and start passes it at 6, so the last
  // path is still taken.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Skipping blank lines keeps empty paths out of the answer; if no line is left, the dialog
    // counts as cancelled below.
    if (!line.empty()) paths.emplace_back(line);
    start = end + 1;
  }
  if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>{};
  return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
}

DialogAnswer ZenityDialogs::pick_file(const std::vector<FileFilter>& filters) {
  std::vector<std::string> args{"--file-selection"};
  for (const auto& f : filters) args.push_back(filter_arg(f));
  return run(std::move(args));
}

DialogAnswer ZenityDialogs::pick_folder() { return run({"--file-selection", "--directory"}); }

DialogAnswer ZenityDialogs::save_path(std::string_view proposed_name,
                                      const std::vector<FileFilter>& filters) {
  // With --confirm-overwrite zenity itself asks before an existing file is chosen.
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
  if (!proposed_name.empty()) args.push_back("--filename=" + std::string(proposed_name));
  for (const auto& f : filters) args.push_back(filter_arg(f));
  return run(std::move(args));
}

Dialogs& system_dialogs() {
  // Made on first use and shared by every caller; its members are not changed after construction.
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

// Only records the message: it always succeeds and uses up no scripted answer, so a script needs
// no entry for it.
Status ScriptedDialogs::message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  messages_.push_back(dialog);
  return Ok();
}

OpenAnswer ScriptedDialogs::open(const OpenDialog& dialog) {
  {
    // The lock ends with this block because answer takes the same mutex, which is not recursive;
    // holding it across the call would deadlock.
    std::lock_guard lock(mutex_);
    opened_.push_back(dialog);
  }
  // The call is recorded a second time as a plain file or folder request, so it shows up in both
  // opened() and requests(). A scripted error is passed on unchanged.
  auto picked = TRY(answer({dialog.directory ? Request::kPickFolder : Request::kPickFile, "", dialog.filters}));
  if (!picked) return std::optional<std::vector<std::filesystem::path>>{};
  return std::optional<std::vector<std::filesystem::path>>(std::vector{*picked});
}

std::vector<OpenDialog> ScriptedDialogs::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

DialogAnswer ScriptedDialogs::answer(Request request) {
  std::lock_guard lock(mutex_);
  // Recorded before the script is looked at, so a request answered as cancelled for want of an
  // entry is still listed.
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
