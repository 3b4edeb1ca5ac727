/*
 * Hands paths and URLs to a helper program as its single argument. The call returns once the
 * program has started, so Ok says nothing of how it ended; a detached thread waits for it and logs
 * failures. RecordingOpener only notes the calls.
 */
#include "platform/opener.h"

#include <thread>

#include "base/debug_quote.h"
#include "base/log.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {
constexpr std::string_view kOpenerLogTarget = "quorvel::platform::opener";
}

Status XdgOpener::start(std::string target) {
  // xdg-open reads a leading "-" as an option of its own.
  if (target.starts_with("-")) {
    return Errf("refusing to open {}: it would be read as an option", debug_quote(target));
  }
  ProcessOptions options{.program = program_, .args = {target}};
  auto child = TRY(Child::spawn(options));
  // The thread owns all it uses, since it may outlive this call.
  std::thread([child = std::move(child), target = std::move(target),
               program = program_]() mutable {
    auto status = child.wait();
    if (!status) {
      log::warn(kOpenerLogTarget, "waiting for {} failed: {}", program, status.error());
    } else if (!status->success()) {
      log::warn(kOpenerLogTarget, "{} {} ended with {}", program, debug_quote(target), status->to_string());
    }
  }).detach();
  return Ok();
}

Status XdgOpener::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // An absolute path also gets a file named "-x" past the check in start(), as it then begins with
  // "/". If that fails, the path goes as given.
  return start(ec ? path.native() : absolute.native());
}

Status XdgOpener::open_url(std::string_view url) { return start(std::string(url)); }

Opener& system_opener() {
  static XdgOpener opener;
  return opener;
}

Status RecordingOpener::record(Call call) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so calls() lists failed calls too.
  calls_.push_back(std::move(call));
  if (error_) return Err(*error_);
  return Ok();
}

Status RecordingOpener::open_path(const std::filesystem::path& path) {
  return record({Call::kPath, path.native()});
}
Status RecordingOpener::open_url(std::string_view url) {
  return record({Call::kUrl, std::string(url)});
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace quorvel::platform
