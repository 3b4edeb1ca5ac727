// Several parts of the program rewrite a meeting folder's "metadata.json"
// (the recording saver, recovery, the summary language). Each one reads the
// file, changes its keys and writes it back; holding this one process-wide
// lock across that whole sequence keeps two writers from dropping each
// other's keys.
#pragma once

#include <mutex>

namespace quorvel::platform {

std::mutex& meeting_metadata_mutex();

[[nodiscard]] inline std::unique_lock<std::mutex> lock_meeting_metadata() {
  return std::unique_lock<std::mutex>(meeting_metadata_mutex());
}

}  // namespace quorvel::platform
