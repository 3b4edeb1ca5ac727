/*
 * Wraps one file descriptor that a FileWriter alone owns, with -1 meaning none, and builds the
 * whole-file helpers on top of it. Each helper opens, writes, syncs and closes in that order and
 * stops at the first failure, with the destructor closing whatever is still open. Closing
 * explicitly matters because the destructor has no way to report an error. Failure texts come from
 * errno, so they are taken before another system call can change it.
 */
#include "platform/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

int open_flags(FileWriter::Start start) {
  // O_NONBLOCK keeps the open from waiting on a pipe, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int common = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (start) {
    case FileWriter::Start::empty: return common | O_CREAT | O_TRUNC;
    case FileWriter::Start::as_is: return common | O_CREAT;
    case FileWriter::Start::at_end: return common | O_APPEND;
    case FileWriter::Start::new_file: return common | O_CREAT | O_EXCL;
  }
  return common;
}

// The text of a failed open: a named pipe with no reader fails a
// non-blocking open with ENXIO, which would read as "No such device".
std::string open_failure(const fs::path& path) {
  // Saved first, since the stat below may overwrite errno.
  const int error = errno;
  struct stat info {};
  if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return not_regular_file_reason(info.st_mode);
  }
  return os_error_text(error);
}

}  // namespace

Result<FileWriter> FileWriter::open(const fs::path& path, Start start, mode_t mode) {
  const int fd = ::open(path.c_str(), open_flags(start), mode);
  if (fd < 0) return Err(open_failure(path));
  // Takes ownership before the checks, so both error returns below close the descriptor. The type
  // is checked on the open descriptor, not the path, which could name another file by now.
  FileWriter file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(last_os_error_text());
  if (!S_ISREG(info.st_mode)) return Err(not_regular_file_reason(info.st_mode));
  return file;
}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error_text());
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next turn writes
    // the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status FileWriter::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Err(last_os_error_text());
  return Ok();
}

Status FileWriter::truncate_to(std::uint64_t size) {
  // ftruncate does not move the write position, so without the seek the next write could leave a
  // gap or land in the wrong place.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
    return Err(last_os_error_text());
  }
  return Ok();
}

Status FileWriter::sync() {
  if (::fsync(fd_) != 0) return Err(last_os_error_text());
  return Ok();
}

Status FileWriter::close() {
  // The member becomes -1 before the result is known, so the destructor cannot close the same
  // number again after it has been reused.
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return Err(last_os_error_text());
  return Ok();
}

Status write_file_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  FileWriter file = TRY(FileWriter::open(path, FileWriter::Start::empty, mode));
  TRY(file.write(bytes));
  TRY(file.sync());
  return file.close();
}

Status write_file_synced_after(const fs::path& path, std::uint64_t keep, std::string_view bytes, mode_t mode) {
  FileWriter file = TRY(FileWriter::open(path, FileWriter::Start::as_is, mode));
  Status done = file.truncate_to(keep);
  if (done) done = file.write(bytes);
  if (done) done = file.sync();
  if (done) return file.close();
  // The first error stays the one returned; a failed cut is added to it, since the file may then
  // hold part of the new bytes.
  if (auto cut = file.truncate_to(keep); !cut) {
    return Errf("{}; cutting the file back to {} bytes failed too: {}", done.error(), keep, cut.error());
  }
  return done;
}

Status flush_folder(const fs::path& folder) {
  // An empty path means the current folder, which is what parent_path() gives for a bare file
  // name.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error_text());
  const int synced = ::fsync(fd);
  // The text is taken before close, which may change errno.
  const std::string error = synced != 0 ? last_os_error_text() : std::string();
  ::close(fd);
  if (synced != 0) return Err(error);
  return Ok();
}

Status create_new_file(const fs::path& path, mode_t mode) {
  return TRY(FileWriter::open(path, FileWriter::Start::new_file, mode)).close();
}

}  // namespace quorvel::platform
