// Whether a running process has a library mapped: a check that a library is
// loaded only once something needs it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/file_bytes.h"

namespace quorvel::testing {

// True when a mapping of process `pid` names `library` (a part of its file name).
inline bool maps_library(pid_t pid, const std::string& library) {
  return read_bytes(std::filesystem::path("/proc") / std::to_string(pid) / "maps").find(library) != std::string::npos;
}

}  // namespace quorvel::testing
