// Where the ffmpeg program is. Every caller that runs FFmpeg (checkpoints,
// the merge, recovery, import) starts it by the path of cached_ffmpeg_path.
//
//   auto ffmpeg = cached_ffmpeg_path();   // searched once per process
//   if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to ...");
//
// Only trusted places are searched: "ffmpeg" beside the executable, then the
// absolute PATH entries, then "*/bin/ffmpeg" and "*/ffmpeg" in the
// executable's folder. A hit is a regular executable file (never a folder).
// Nothing is downloaded and the working folder is never searched.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::audio {

inline constexpr const char* kFfmpegFileName = "ffmpeg";

// The places the search looks at; tests give their own.
struct FfmpegSearchPlaces {
  // The executable's folder; none skips the places that depend on it.
  std::optional<std::filesystem::path> executable_dir;
  // Looks a bare program name up on PATH (absolute entries only).
  bool search_path = true;
};

// The process's own places: the folder of /proc/self/exe and PATH.
FfmpegSearchPlaces process_ffmpeg_search_places();

std::optional<std::filesystem::path> find_ffmpeg_executable(const FfmpegSearchPlaces& places);
std::optional<std::filesystem::path> find_ffmpeg_executable();

// The first call runs find_ffmpeg_executable(); concurrent first callers wait
// for that one search. The answer, also a miss, holds for the process.
std::optional<std::filesystem::path> cached_ffmpeg_path();

namespace testing {
// Fills (or refills) the cache with `path` instead of searching.
void set_cached_ffmpeg_path(std::optional<std::filesystem::path> path);
}  // namespace testing

}  // namespace quorvel::audio
