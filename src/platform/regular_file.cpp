#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

// Why a file of this type is not read.
std::string not_regular_reason(mode_t mode) {
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  if (S_ISFIFO(mode)) return "not a regular file (a named pipe)";
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

std::string too_large_reason(std::uint64_t size, std::uint64_t max_bytes) {
  return quorvel::format("too large ({}; at most {} is read)", byte_size_text(size), byte_size_text(max_bytes));
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string failed_text(const fs::path& path, const std::string& reason) {
  return quorvel::format("failed to read {}: {}", path_text_lossy(path), reason);
}

// Opens the file and checks it on the descriptor: the reason it is not read,
// or none with `closer.fd` holding it open. `missing` tells a name with
// nothing behind it (no file, a link that leads nowhere).
std::optional<std::string> open_regular(const fs::path& path, FdCloser& closer, struct stat& info,
                                        bool& missing) {
  closer.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  missing = closer.fd < 0 && errno == ENOENT;
  if (closer.fd < 0) return last_os_error_text();
  if (::fstat(closer.fd, &info) != 0) return last_os_error_text();
  if (!S_ISREG(info.st_mode)) return not_regular_reason(info.st_mode);
  return std::nullopt;
}

// Reads from the open file until its end or `limit` bytes, whichever is
// first; `reserve` is what it is expected to hold.
Result<std::string> read_open(const fs::path& path, int fd, size_t reserve, size_t limit) {
  std::string bytes(std::min(reserve, limit), '\0');
  size_t have = 0;
  while (have < limit) {
    if (have == bytes.size()) bytes.resize(std::min(limit, have + 4096));
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(failed_text(path, last_os_error_text()));
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return quorvel::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value == static_cast<double>(static_cast<std::uint64_t>(value))) {
    return quorvel::format("{} {}", static_cast<std::uint64_t>(value), kUnits[unit]);
  }
  return quorvel::format("{:.1f} {}", value, kUnits[unit]);
}

Result<std::optional<std::string>> read_regular_file_if_present(const fs::path& path, std::uint64_t max_bytes) {
  FdCloser closer;
  struct stat info {};
  bool missing = false;
  if (auto problem = open_regular(path, closer, info, missing)) {
    if (missing) return std::optional<std::string>{};
    return Err(failed_text(path, *problem));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return Err(failed_text(path, too_large_reason(size, max_bytes)));
  // One byte past the bound, so that a file grown since the check is seen.
  auto bytes = TRY(read_open(path, closer.fd, static_cast<size_t>(size) + 1, static_cast<size_t>(max_bytes) + 1));
  if (bytes.size() > max_bytes) return Err(failed_text(path, too_large_reason(bytes.size(), max_bytes)));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = TRY(read_regular_file_if_present(path, max_bytes));
  if (!bytes) return Err(failed_text(path, os_error_text(ENOENT)));
  return std::move(*bytes);
}

Result<std::string> read_regular_file_prefix(const fs::path& path, std::size_t count) {
  FdCloser closer;
  struct stat info {};
  bool missing = false;
  if (auto problem = open_regular(path, closer, info, missing)) return Err(failed_text(path, *problem));
  return read_open(path, closer.fd, count, count);
}

std::optional<std::string> regular_file_problem(const fs::path& path) {
  FdCloser closer;
  struct stat info {};
  bool missing = false;
  return open_regular(path, closer, info, missing);
}

Status check_regular_file(const fs::path& path) {
  if (auto problem = regular_file_problem(path)) return Err(failed_text(path, *problem));
  return Ok();
}

}  // namespace quorvel::platform
