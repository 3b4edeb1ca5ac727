// Writing files, whole or in pieces, and flushing what was written to disk.
// Every open is without blocking and refuses what is not a regular file: a
// named pipe at the name would hold a blocking open until some reader came,
// and a device would take the bytes. Errors are the reason alone, the
// system's text ("No space left on device (os error 28)") or "not a regular
// file (a named pipe)"; callers add the file and what they were doing.
//
//   TRY(write_file_synced(folder / ".metadata.json.tmp", text));
//   TRY(rename_file(...));
//   TRY(flush_folder(folder));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::platform {

// A file open for writing. Writes retry an interrupted call and go on until
// every byte is written.
class FileWriter {
 public:
  enum class Start {
    empty,     // created when missing, emptied when there
    as_is,     // created when missing, kept as it is, written from its start
    at_end,    // an existing file, written at its end
    new_file,  // created; fails (EEXIST) when the name is taken
  };
  // `mode` for a file it creates, less the umask.
  static Result<FileWriter> open(const std::filesystem::path& path, Start start, mode_t mode = 0666);

  FileWriter(FileWriter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes a file that close() did not.
  ~FileWriter();

  Status write(std::string_view bytes);
  // Exactly this mode, whatever the umask.
  Status set_mode(mode_t mode);
  // Cuts (or extends) the file to `size` bytes and goes on writing there.
  Status truncate_to(std::uint64_t size);
  // To disk (fsync(2)).
  Status sync();
  // What close(2) reports; the file is closed either way.
  Status close();

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole file (created when missing, emptied when there), flushed to
// disk before it is closed.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Keeps the file's first `keep` bytes (created when missing, anything past
// them dropped), writes `bytes` after them and flushes it to disk. A failed
// write cuts the file back to `keep` bytes, so that a part of it never
// shifts what a later write puts after it.
Status write_file_synced_after(const std::filesystem::path& path, std::uint64_t keep, std::string_view bytes,
                               mode_t mode = 0666);

// Flushes the folder's own entries to disk: a file renamed into it, made or
// removed there is durable only then.
Status flush_folder(const std::filesystem::path& folder);

// A new empty file (`mode` less the umask); fails when the name is taken.
Status create_new_file(const std::filesystem::path& path, mode_t mode);

}  // namespace quorvel::platform
