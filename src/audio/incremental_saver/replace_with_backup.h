// Putting a rebuilt file in the place of an existing one so that a failure
// at any step leaves the old file (or, only when two renames fail, its
// backup): the old file is renamed to the backup name, the new one renamed
// over the target, the backup put back when that fails and deleted when it
// worked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::audio {

struct ReplaceFailure {
  enum class Step { KeepOld, PutNew, PutNewAndRestore } step;
  std::string error;          // of the failed rename
  std::string restore_error;  // PutNewAndRestore only
};

// Success answers the system error of deleting the backup, when that failed
// (the new file is in place either way).
Result<std::optional<std::string>, ReplaceFailure> replace_with_backup(const std::filesystem::path& replacement,
                                                                       const std::filesystem::path& target,
                                                                       const std::filesystem::path& backup);

}  // namespace quorvel::audio
