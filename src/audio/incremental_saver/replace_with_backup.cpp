/*
 * Swaps a new file into an occupied name by two renames, with the old file parked under the backup
 * name in between. The failed step is reported, so the caller knows where the old content now
 * lies.
 */
#include "audio/incremental_saver/replace_with_backup.h"

#include <unistd.h>

#include "audio/recording/meeting_folder.h"
#include "platform/os_error.h"

namespace quorvel::audio {

Result<std::optional<std::string>, ReplaceFailure> replace_with_backup(const std::filesystem::path& replacement,
                                                                       const std::filesystem::path& target,
                                                                       const std::filesystem::path& backup) {
  using Step = ReplaceFailure::Step;
  if (auto kept = rename_file(target, backup); !kept) {
    return tl::unexpected(ReplaceFailure{Step::KeepOld, kept.error(), {}});
  }
  if (auto moved = rename_file(replacement, target); !moved) {
    // A file that appeared at the target meanwhile is not replaced.
    if (auto restored = rename_file_no_replace(backup, target); !restored) {
      // Both renames failed, so the old content remains under the backup name and both error texts
      // are handed on.
      return tl::unexpected(ReplaceFailure{Step::PutNewAndRestore, moved.error(), restored.error()});
    }
    return tl::unexpected(ReplaceFailure{Step::PutNew, moved.error(), {}});
  }
  // Deleted last, once the new file holds the target name; a failure here is therefore returned as
  // a value, not as an error.
  if (::unlink(backup.c_str()) != 0) return std::optional<std::string>(platform::last_os_error_text());
  return std::optional<std::string>();
}

}  // namespace quorvel::audio
