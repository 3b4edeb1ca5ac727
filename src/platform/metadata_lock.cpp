/*
 * Builds the shared mutex on the first call, thread-safely.
 */
#include "platform/metadata_lock.h"

namespace quorvel::platform {

std::mutex& meeting_metadata_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace quorvel::platform
