// Reading a whole file only when it is a file: what a user or another
// program left at a name the program reads (a named pipe, a link to a
// device, a folder, a huge file) is refused with a clear error naming the
// file and the reason, at once and with bounded memory, and left as it is.
//
//   auto text = TRY(read_regular_file_if_present(path, kMaxStoreBytes));
//   if (!text) ...  // nothing at the path
//
// The file is opened without blocking (a named pipe with no writer would
// hold the open for ever), checked on the opened descriptor (so what is
// checked is what is read, whatever the name points at by then), and its
// size is bounded before anything is read; a file that grows while it is
// read is refused too. Errors read "failed to read <path>: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::platform {

// The file's bytes; fails when nothing is at the path.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same, none when nothing is at the path (no file, or a link that leads
// nowhere).
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes);

// Up to `count` bytes from the start of the file, with the same checks; the
// size of the file is not bounded, as only those bytes are read (the
// header of a database file, for one).
Result<std::string> read_regular_file_prefix(const std::filesystem::path& path, std::size_t count);

// The same checks without reading, for a file another library opens by its
// name (an SQLite file): fails, with the same texts, unless a regular file
// is at the path now.
Status check_regular_file(const std::filesystem::path& path);
// The reason alone, for callers that word the error themselves; none for a
// regular file.
std::optional<std::string> regular_file_problem(const std::filesystem::path& path);

// A byte count as people read it: "512 bytes", "4 KiB", "1.5 GiB".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace quorvel::platform
