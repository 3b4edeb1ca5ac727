// Fetching a built-in model's file from the model hub into the models
// folder, and the two small operations around it: stopping a running
// download and deleting a model file.
//
// The transfer writes "<gguf_file>.part" beside the final file and renames
// it only once its signature has been checked, so a broken-off download
// never reads as a model. Each running download has its own stop token; a
// cancel stops only that model's download, also while it waits for data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "summary_engine/model_manager.h"

namespace quorvel::summary_engine {

struct DownloadProgress {
  uint64_t downloaded_bytes = 0;  // on disk, a resumed part included
  uint64_t total_bytes = 0;       // 0 when the server did not say
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;  // 0.0 in the first and the last report
  uint8_t progress = 0;   // percent, saturating at 255; 0 without a total
};

// Called from the downloading thread.
using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

struct BuiltinDownloadSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{3'600'000};  // connecting to the last byte
  std::chrono::milliseconds stall{30'000};               // per chunk
  int max_redirects = 10;                                 // https only
  std::chrono::milliseconds report_interval{500};
  std::chrono::milliseconds settle{100};       // after the last byte, before the check
  std::chrono::milliseconds cancel_wait{100};  // the cancel operation's pause
};
const BuiltinDownloadSettings& builtin_download_settings();
// For tests; not while a download runs.
void set_builtin_download_settings(BuiltinDownloadSettings settings);

inline constexpr std::string_view kDownloadCancelledMessage = "CANCELLED: Download cancelled by user";

// "<file>.part": where the download of `file` is written.
std::filesystem::path partial_download_path(const std::filesystem::path& file);

// Checks the first four bytes for a known model-file signature; fails with
// the reason.
Status verify_model_file(const std::filesystem::path& file);

// Puts the model's file into the models folder. Fails with the message meant
// for the user; a cancellation with kDownloadCancelledMessage.
Status download_builtin_model(ModelManager& manager, std::string_view name,
                              const DownloadProgressCallback& on_progress = {});

// Records the cancel request, stops that model's running download (if any),
// sets its entry to not_downloaded and pauses for `cancel_wait`.
void cancel_builtin_download(ModelManager& manager, std::string_view name);

// Removes the model's file (a running download goes on) and sets its entry
// to not_downloaded.
Status delete_builtin_model(ModelManager& manager, std::string_view name);

}  // namespace quorvel::summary_engine
