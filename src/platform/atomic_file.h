// Replacing a file so that a crash leaves the old or the new content, never
// a mix: write a temporary file beside it, flush it to disk, rename it over
// the target, and check that the target is there.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// The same for a file that lives only as long as the process that writes
// it (written anew at each start, removed at exit): the rename still makes
// a reader see the old content or the new, never a part, but neither the
// file nor its folder is flushed to disk, as after a crash the file is
// stale whatever it holds.
Status write_transient_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                       std::optional<mode_t> mode = std::nullopt);

// Removes the temporary files that writers of this kind left in `folder`
// when they were killed mid-save ("<name>.tmp-<pid>-<n>" of a process that
// no longer runs; a live writer's are kept, whichever program it is). Only
// regular files directly in the folder; answers how many went.
size_t remove_abandoned_temporary_files(const std::filesystem::path& folder);

// A path the user chose, written whole the same way, but never in place of
// something that is not a file: a target that exists and is not a regular
// file (a folder, a device, a pipe) is refused, and a link is followed, its
// target written and the link kept. Creates no folder.
Status write_chosen_file(const std::filesystem::path& chosen, std::string_view bytes);

}  // namespace quorvel::platform
