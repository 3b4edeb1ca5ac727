// Replacing a file so that a crash leaves the old or the new content, never
// a mix: write a temporary file beside it, flush it to disk, rename it over
// the target, and check that the target is there.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::platform {

// Creates missing parent folders. On failure the target keeps its old
// content and no temporary file is left behind.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorvel::platform
