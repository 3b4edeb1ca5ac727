#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "platform/os_error.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

enum class Flush { ToDisk, No };

// The temporary file, the flush and the rename; the folder must be there.
Status replace_whole(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                     Flush flush = Flush::ToDisk) {
  std::error_code ec;
  const fs::path folder = target.parent_path();
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += quorvel::format(".tmp-{}-{}", ::getpid(), counter++);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return Errf("failed to create {}: {}", temp.native(), last_os_error_text());
  auto fail = [&](std::string what) -> Status {
    std::string error = last_os_error_text();
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Errf("failed to {} {}: {}", what, temp.native(), error);
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail("set the mode of");
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (flush == Flush::ToDisk && ::fsync(fd) != 0) return fail("flush");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = last_os_error_text();
    ::unlink(temp.c_str());
    return Errf("failed to replace {}: {}", target.native(), error);
  }
  // The rename is durable only once the folder itself is flushed.
  if (flush == Flush::ToDisk) {
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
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

Status write_transient_file_atomically(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  TRY(create_parent(target));
  return replace_whole(target, bytes, mode, Flush::No);
}

Status write_chosen_file(const fs::path& chosen, std::string_view bytes) {
  const fs::path target = TRY(chosen_file(chosen));
  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    return Errf("the folder {} does not exist", folder.native());
  }
  return replace_whole(target, bytes, std::nullopt);
}

}  // namespace quorvel::platform
