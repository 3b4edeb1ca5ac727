// Downloading a body into a file, continuing a partial file by a Range
// request. The file named here is the partial file itself: callers download
// into a temporary file beside the target and rename it once the content is
// complete and verified, so a half-written file never sits under the final
// name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "net/http.h"

namespace quorvel::net {

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;  // on disk, a resumed part included
  std::uint64_t total_bytes = 0;       // 0 when the server did not say
};

struct DownloadOptions {
  // Continue an existing file with "Range: bytes=N-" (N its length).
  bool resume = true;
  // No body data for this long ends the download with ErrorKind::Stalled.
  std::optional<std::chrono::milliseconds> stall{};
  // Watched during the whole download, the body included.
  std::stop_token stop{};
  // Called once the reply is judged (the starting figures) and after every
  // chunk written.
  std::function<void(const DownloadProgress&)> on_progress{};
  std::size_t write_buffer = std::size_t{8} << 20;
};

struct DownloadOutcome {
  int status = 0;
  bool resumed = false;              // 206: appended to the existing bytes
  std::uint64_t resume_offset = 0;   // bytes on disk before the request
  DownloadProgress progress{};       // the final figures
};

// GETs (or sends) the request into `file`. A 206 reply appends to the file;
// any other 2xx reply empties it and starts from byte 0; other statuses fail
// with ErrorKind::Status without reading the body. What was written stays on
// disk whatever the outcome, so a later call can resume it.
HttpResult<DownloadOutcome> download_to_file(Request request, const std::filesystem::path& file,
                                             const DownloadOptions& options = {});

}  // namespace quorvel::net
