/*
 * Replaces files whole: the bytes go to a new file beside the target, which is then renamed over
 * it, so a reader finds either the old content or the new. The public writers differ in what they
 * do before that shared step, creating the folder or following links, and in whether they flush to
 * disk. A process that dies midway leaves its temporary file, and the process id in the name lets
 * a later cleanup recognise it.
 */
#include "platform/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAtomicFileTarget = "quorvel::platform::atomic_file";

enum class Flush { ToDisk, No };

constexpr std::string_view kTempMark = ".tmp-";

// The writer's process id of a temporary name "<name>.tmp-<pid>-<n>".
std::optional<pid_t> temp_writer(std::string_view name) {
  // The last mark counts, since the target's own name may contain one. For "a.json.tmp-4321-7" the
  // rest is "4321-7", the dash is at 4 and the writer is 4321.
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Nine digits at most keep the number within a 32-bit pid_t, so neither std::stol nor the cast
  // can overflow.
  if (dash > 9 || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// The temporary file, the flush and the rename; the folder must be there.
Status replace_whole(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                     Flush flush = Flush::ToDisk) {
  std::error_code ec;
  const fs::path folder = target.parent_path();
  // The counter separates saves of the same target by threads of one process; the process id
  // separates processes.
  static std::atomic<unsigned> counter{0};
  // Built from the target's path to stay in its folder, because a rename cannot cross file
  // systems.
  fs::path temp = target;
  temp += quorvel::format("{}{}-{}", kTempMark, ::getpid(), counter++);

  auto file = FileWriter::open(temp, FileWriter::Start::new_file, mode.value_or(0666));
  if (!file) return Errf("failed to create {}: {}", temp.native(), file.error());
  auto fail = [&](std::string_view what, const std::string& error) -> Status {
    ::unlink(temp.c_str());
    return Errf("failed to {} {}: {}", what, temp.native(), error);
  };
  // The umask can narrow a mode given at creation, so it is set again explicitly, and before any
  // bytes are in the file.
  if (mode) {
    if (auto set = file->set_mode(*mode); !set) return fail("set the mode of", set.error());
  }
  if (auto written = file->write(bytes); !written) return fail("write", written.error());
  if (flush == Flush::ToDisk) {
    // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
    // data had not reached the disk.
    if (auto synced = file->sync(); !synced) return fail("flush", synced.error());
  }
  if (auto closed = file->close(); !closed) return fail("close", closed.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Taken before the unlink, which may change errno.
    std::string error = last_os_error_text();
    ::unlink(temp.c_str());
    return Errf("failed to replace {}: {}", target.native(), error);
  }
  // The rename is durable only once the folder itself is flushed; the file
  // is there either way, so a failure here is only told.
  if (flush == Flush::ToDisk) {
    if (auto flushed = flush_folder(folder); !flushed) {
      log::warn(kAtomicFileTarget, "Could not flush the folder of {} to disk: {}", path_text_lossy(target),
                flushed.error());
    }
  }
  if (!fs::is_regular_file(target, ec)) {
    return Errf("failed to replace {}: the file is not there after the rename", target.native());
  }
  return Ok();
}

// The file a chosen path names: links followed to their end (a dangling
// one names its missing target).
Result<fs::path> chosen_file(const fs::path& chosen) {
  fs::path at = chosen;
  // Up to 40 links are followed; a 41st is the error.
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return Errf("cannot inspect {}: {}", at.native(), last_os_error_text());
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) return Errf("{} exists and is not a regular file", at.native());
    // The system's own bound on a chain of links.
    if (links == 40) return Errf("cannot inspect {}: too many levels of symbolic links", chosen.native());
    std::error_code ec;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return Errf("cannot inspect {}: {}", at.native(), os_error_text(ec));
    // A relative link counts from the folder that holds it: /a/link to "b/c" gives /a/b/c.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

Status create_parent(const fs::path& target) {
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Errf("failed to create {}: {}", folder.native(), os_error_text(ec));
  }
  return Ok();
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  TRY(create_parent(target));
  return replace_whole(target, bytes, mode);
}

// Readers still see a whole file, but without the flushes a power loss may undo or damage the
// save.
Status write_transient_file_atomically(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  TRY(create_parent(target));
  return replace_whole(target, bytes, mode, Flush::No);
}

size_t remove_abandoned_temporary_files(const fs::path& folder) {
  std::error_code ec;
  // Collected first and removed afterwards, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = temp_writer(it->path().filename().native());
    // This process's own files may belong to a save still running in another thread. For the
    // others, signal 0 only tests whether the process exists; a refusal for lack of permission
    // means it does, so its file stays.
    if (!writer || *writer == ::getpid()) continue;
    // Only a writer that is gone: its save can never finish.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    std::error_code type;
    if (it->symlink_status(type).type() == fs::file_type::regular) abandoned.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& path : abandoned) {
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      log::info(kAtomicFileTarget, "Removed the temporary file of a save that was stopped: {}",
                path_text_lossy(path));
    }
  }
  return removed;
}

Status write_chosen_file(const fs::path& chosen, std::string_view bytes) {
  // Links are resolved first because a rename onto a link would replace the link and leave the
  // file it points to unchanged.
  const fs::path target = TRY(chosen_file(chosen));
  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    return Errf("the folder {} does not exist", folder.native());
  }
  return replace_whole(target, bytes, std::nullopt);
}

}  // namespace quorvel::platform
