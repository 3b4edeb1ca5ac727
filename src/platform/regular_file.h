// Reading a file only when it is a file: what a user or another program
// left at a name the program reads (a named pipe, a link to a device, a
// folder, a huge file) is refused with a clear error naming the file and
// the reason, at once and with bounded memory, and left as it is.
//
//   auto text = TRY(read_regular_file_if_present(path, kMaxStoreBytes));
//   if (!text) ...  // nothing at the path
//
// The file is opened without blocking (a named pipe with no writer would
// hold the open for ever), checked on the opened descriptor (so what is
// checked is what is read, whatever the name points at by then), and its
// size is bounded before anything is read; a file that grows while it is
// read is refused too. Errors read "failed to read <path>: <reason>"; the
// FileReadError forms give the reason and its kind to callers that word
// the error themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"

namespace quorvel::platform {

// Why a file was not read.
struct FileReadError {
  enum class Kind { missing, not_regular, too_large, failed };
  Kind kind = Kind::failed;
  // The reason alone: "No such file or directory (os error 2)", "not a
  // regular file (a named pipe)", "too large (2 MiB; at most 1 MiB is read)".
  std::string reason;
  // too_large: the size the file had when it was opened; none when it grew
  // past the bound while it was read.
  std::optional<std::uint64_t> stated_size;
};
template <class T>
using FileRead = Result<T, FileReadError>;

// A regular file open for reading, for what is read in parts (audio to a
// decoder, a file served over HTTP). Reads retry an interrupted call.
class RegularFile {
 public:
  // Fails with missing (no file, or a link that leads nowhere), not_regular
  // or failed.
  static FileRead<RegularFile> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // Its size when it was opened.
  std::uint64_t size_at_open() const { return size_; }
  // From the current position to the end, at most `max_bytes` (too_large
  // beyond them, also for a file that grows while it is read).
  FileRead<std::string> read_rest(std::uint64_t max_bytes);
  // Up to `count` bytes from the current position; fewer only at the end.
  FileRead<std::string> read_up_to(std::size_t count);
  // Some bytes at the current position (0 at the end).
  Result<std::size_t, std::error_code> read_some(void* into, std::size_t count);
  // `count` bytes at `offset`, or fewer where the file ends first.
  Result<std::size_t, std::error_code> read_at(std::uint64_t offset, void* into, std::size_t count);
  // lseek(2): the new position.
  Result<std::uint64_t, std::error_code> seek(std::int64_t offset, int whence);
  // Its size now.
  Result<std::uint64_t, std::error_code> size() const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole file, at most `max_bytes`.
FileRead<std::string> read_whole_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Up to `count` bytes from its start; the size of the file is not bounded,
// as only those bytes are read (the header of a database file, for one).
FileRead<std::string> read_regular_file_start(const std::filesystem::path& path, std::size_t count);

// read_whole_regular_file with the error "failed to read <path>: <reason>".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same, none when nothing is at the path (no file, or a link that leads
// nowhere).
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes);

// read_regular_file_start with the error "failed to read <path>: <reason>".
Result<std::string> read_regular_file_prefix(const std::filesystem::path& path, std::size_t count);

// The same checks without reading, for a file another library opens by its
// name (an SQLite file): fails, with the same texts, unless a regular file
// is at the path now.
Status check_regular_file(const std::filesystem::path& path);
// The reason alone, for callers that word the error themselves; none for a
// regular file.
std::optional<std::string> regular_file_problem(const std::filesystem::path& path);

// Why a file of this type (st_mode) is not read or written: "not a regular
// file (a named pipe)"; a folder's is the system's text for EISDIR.
std::string not_regular_file_reason(mode_t mode);

// A byte count as people read it: "512 bytes", "4 KiB", "1.5 GiB".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace quorvel::platform
