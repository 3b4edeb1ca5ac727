/*
 * Finds a runnable ffmpeg by testing places in a fixed order and remembers the answer. A search
 * stops at its first hit, and a place it cannot read counts as a miss instead of raising an error.
 * The cached lookup holds one mutex for the whole search, and the testing setter writes the same
 * cache under that mutex, so a path set there takes the place of a search.
 */
#include "audio/ffmpeg.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/no_destructor.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFfmpegTarget = "app_lib::audio::ffmpeg";

// The type check is needed beside access, because X_OK on a folder means it can be entered, so a
// folder named ffmpeg would pass. Links are followed, and an error reads as false.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

struct Cache {
  std::mutex mutex;
  // Kept apart from path, because an empty path is also a finished answer: a search that found
  // nothing.
  bool filled = false;
  std::optional<fs::path> path;
};

// A recording's saver may still be encoding when the process exits.
Cache& cache() {
  static NoDestructor<Cache> instance;
  return *instance;
}

}  // namespace

FfmpegSearchPlaces process_ffmpeg_search_places() {
  FfmpegSearchPlaces places;
  // With no folder here, search_path keeps its default of true, so PATH alone is searched.
  if (auto dir = platform::system_paths().resource_dir()) places.executable_dir = *dir;
  return places;
}

std::optional<fs::path> find_ffmpeg_executable(const FfmpegSearchPlaces& places) {
  log::debug(kFfmpegTarget, "Starting search for ffmpeg executable");
  if (places.executable_dir) {
    fs::path bundled = *places.executable_dir / kFfmpegFileName;
    if (is_executable_file(bundled)) {
      log::debug(kFfmpegTarget, "Found bundled ffmpeg: {}", bundled.native());
      return bundled;
    }
  }
  if (places.search_path) {
    if (auto found = platform::find_program(kFfmpegFileName)) {
      log::debug(kFfmpegTarget, "Found ffmpeg in PATH: {}", found->native());
      return *found;
    }
    log::debug(kFfmpegTarget, "ffmpeg not found in PATH");
  }
  if (!places.executable_dir) {
    log::error(kFfmpegTarget, "ffmpeg not found even after installation");
    return std::nullopt;
  }
  // Nothing is downloaded: only folders already unpacked next to the
  // program are looked at.
  const fs::path& dir = *places.executable_dir;
  log::debug(kFfmpegTarget, "Executable folder: {}", dir.native());
  log::debug(kFfmpegTarget, "Searching for nested ffmpeg in {}", dir.native());
  std::error_code ec;
  // The order of entries is unspecified, so with two matching subfolders either may win. A failed
  // open or increment sets ec and ends the loop.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Separate from ec, so an entry whose type cannot be read is skipped without ending the scan.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    fs::path in_bin = it->path() / "bin" / kFfmpegFileName;
    if (is_executable_file(in_bin)) {
      log::debug(kFfmpegTarget, "found ffmpeg in nested bin: {}", in_bin.native());
      return in_bin;
    }
    fs::path in_root = it->path() / kFfmpegFileName;
    if (is_executable_file(in_root)) {
      log::debug(kFfmpegTarget, "found ffmpeg in nested root: {}", in_root.native());
      return in_root;
    }
  }
  log::error(kFfmpegTarget, "ffmpeg not found even after installation");
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_executable() { return find_ffmpeg_executable(process_ffmpeg_search_places()); }

std::optional<fs::path> cached_ffmpeg_path() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.filled) {
    c.path = find_ffmpeg_executable();
    c.filled = true;
  }
  return c.path;
}

namespace testing {
void set_cached_ffmpeg_path(std::optional<fs::path> path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.path = std::move(path);
  c.filled = true;
}
}  // namespace testing

}  // namespace quorvel::audio
