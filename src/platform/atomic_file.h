// Replacing a file so that a crash leaves the old or the new content, never
// a mix: write a temporary file beside it, flush it to disk, rename it over
// the target, and check that the target is there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace quorvel::platform {

// Creates missing parent folders. On failure the target keeps its old
// content and no temporary file is left behind. With a mode, the file gets
// exactly that mode whatever the umask (0600 for files holding secrets).
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt);

}  // namespace quorvel::platform
