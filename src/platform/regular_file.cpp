/*
 * Opens a path, checks the descriptor it got and reads with a bound, so that the path-based
 * helpers and RegularFile's own readers share one set of checks. RegularFile::open sorts failures
 * into kinds and records the size; read_rest and read_up_to go through read_until, which loops on
 * read_some. The outer helpers are layered: the FileRead forms keep the error's kind, and the
 * plain Result forms put the path in front of its reason. Sequential reads and seek share the
 * descriptor's position, while read_at leaves it alone.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

// Must run straight after the failing call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

FileReadError failure(FileReadError::Kind kind, std::string reason) { return {kind, std::move(reason), std::nullopt}; }

// `stated` tells a size taken from fstat from a count of bytes read so far. The count is merely a
// lower bound for the file, so it appears in the text but not in stated_size.
FileReadError too_large(std::uint64_t size, std::uint64_t max_bytes, bool stated) {
  return {FileReadError::Kind::too_large,
          quorvel::format("too large ({}; at most {} is read)", byte_size_text(size), byte_size_text(max_bytes)),
          stated ? std::optional<std::uint64_t>(size) : std::nullopt};
}

std::string failed_text(const fs::path& path, const std::string& reason) {
  return quorvel::format("failed to read {}: {}", path_text_lossy(path), reason);
}

}  // namespace

std::string not_regular_file_reason(mode_t mode) {
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  if (S_ISFIFO(mode)) return "not a regular file (a named pipe)";
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return quorvel::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so 2048 TiB stays "2048 TiB" instead of indexing past kUnits.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // A whole value drops its decimal: 4096 bytes give "4 KiB", while 1536 give "1.5 KiB".
  if (value == static_cast<double>(static_cast<std::uint64_t>(value))) {
    return quorvel::format("{} {}", static_cast<std::uint64_t>(value), kUnits[unit]);
  }
  return quorvel::format("{:.1f} {}", value, kUnits[unit]);
}

FileRead<RegularFile> RegularFile::open(const fs::path& path) {
  // O_NONBLOCK matters for opening a pipe and changes nothing for reads of a regular file.
  // O_NOCTTY keeps a terminal at the path from becoming the controlling one, and O_CLOEXEC keeps
  // the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const auto kind = errno == ENOENT ? FileReadError::Kind::missing : FileReadError::Kind::failed;
    return tl::unexpected(failure(kind, last_os_error_text()));
  }
  // Takes ownership before the checks, so that the early returns below close the descriptor
  // through the destructor.
  RegularFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::unexpected(failure(FileReadError::Kind::failed, last_os_error_text()));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(failure(FileReadError::Kind::not_regular, not_regular_file_reason(info.st_mode)));
  }
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Self-assignment is skipped, as it would close the very descriptor being kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, std::error_code> RegularFile::read_some(void* into, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return tl::unexpected(last_error());
  }
}

Result<std::size_t, std::error_code> RegularFile::read_at(std::uint64_t offset, void* into, std::size_t count) {
  auto* bytes = static_cast<char*>(into);
  std::size_t have = 0;
  // One pread may return less than asked, so the loop asks for the remainder at the matching
  // offset: after 300 of 1000 bytes at offset 50, the next call wants 700 at 350. An error
  // discards the count read so far.
  while (have < count) {
    const ssize_t got = ::pread(fd_, bytes + have, count - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

Result<std::uint64_t, std::error_code> RegularFile::seek(std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return tl::unexpected(last_error());
  return static_cast<std::uint64_t>(at);
}

Result<std::uint64_t, std::error_code> RegularFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return tl::unexpected(last_error());
  return static_cast<std::uint64_t>(info.st_size);
}

namespace {

// Reads until the end or `limit` bytes, whichever is first; `reserve` is
// what the file is expected to hold.
FileRead<std::string> read_until(RegularFile& file, std::size_t reserve, std::size_t limit) {
  std::string bytes(std::min(reserve, limit), '\0');
  std::size_t have = 0;
  while (have < limit) {
    // Reached when there is more to read than expected. Growing here keeps read_some from being
    // asked for zero bytes, whose result of 0 would pass for the end of the file.
    if (have == bytes.size()) bytes.resize(std::min(limit, have + 4096));
    auto got = file.read_some(bytes.data() + have, bytes.size() - have);
    if (!got) return tl::unexpected(failure(FileReadError::Kind::failed, os_error_text(got.error())));
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

FileRead<std::string> RegularFile::read_rest(std::uint64_t max_bytes) {
  if (size_ > max_bytes) return tl::unexpected(too_large(size_, max_bytes, true));
  // One byte past the bound, so that a file grown since the open is seen.
  auto bytes = TRY(read_until(*this, static_cast<std::size_t>(size_) + 1, static_cast<std::size_t>(max_bytes) + 1));
  // With max_bytes 100, a file of 10 bytes gets an 11-byte buffer: ten bytes arrive, then a read
  // of 0 ends the loop without growing it. Had the file grown past 100, reading would stop at 101
  // bytes, and that count goes into the error.
  if (bytes.size() > max_bytes) return tl::unexpected(too_large(bytes.size(), max_bytes, false));
  return bytes;
}

// The buffer takes `count` bytes up front, even when the file turns out shorter.
FileRead<std::string> RegularFile::read_up_to(std::size_t count) { return read_until(*this, count, count); }

FileRead<std::string> read_whole_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  return TRY(RegularFile::open(path)).read_rest(max_bytes);
}

FileRead<std::string> read_regular_file_start(const fs::path& path, std::size_t count) {
  return TRY(RegularFile::open(path)).read_up_to(count);
}

Result<std::optional<std::string>> read_regular_file_if_present(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_whole_regular_file(path, max_bytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A missing file gives an empty optional, a present but empty one an empty string.
  if (bytes.error().kind == FileReadError::Kind::missing) return std::optional<std::string>{};
  return Err(failed_text(path, bytes.error().reason));
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_whole_regular_file(path, max_bytes);
  if (!bytes) return Err(failed_text(path, bytes.error().reason));
  return std::move(*bytes);
}

Result<std::string> read_regular_file_prefix(const fs::path& path, std::size_t count) {
  auto bytes = read_regular_file_start(path, count);
  if (!bytes) return Err(failed_text(path, bytes.error().reason));
  return std::move(*bytes);
}

std::optional<std::string> regular_file_problem(const fs::path& path) {
  auto file = RegularFile::open(path);
  if (!file) return std::move(file.error().reason);
  return std::nullopt;
}

Status check_regular_file(const fs::path& path) {
  if (auto problem = regular_file_problem(path)) return Err(failed_text(path, *problem));
  return Ok();
}

}  // namespace quorvel::platform
