// The built-in model manager: the folder of the model files, a table that
// says for every catalogue model whether its file is there and usable (filled
// by a scan of the folder), the running downloads and the one cancel request.
//
// Locks, when two are held at once, are taken in the order cancel request,
// running downloads, model table. None is held while the disk is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::summary_engine {

// A duration as its debug text: "1.234ms", "12µs", "2.5s", "0ns".
std::string duration_debug_text(std::chrono::nanoseconds duration);

// A size's bounds in whole MB: the expected size times 0.9 and times 1.1,
// fractions dropped; a file within them (inclusive) is usable.
struct SizeBounds {
  uint64_t lower = 0;
  uint64_t upper = 0;
  // A file of this many bytes, in whole MB (fractions dropped), is within.
  bool holds(uint64_t bytes) const { return (bytes >> 20) >= lower && (bytes >> 20) <= upper; }
};
SizeBounds expected_size_bounds(uint64_t size_mb);

// Where a manager without a folder of its own puts the models: the
// configuration folder, else the home folder joined with "Brannoc".
struct ModelFolderFallback {
  std::function<Result<std::filesystem::path>()> config_dir;
  std::function<Result<std::filesystem::path>()> home_dir;
};
ModelFolderFallback system_model_folder_fallback();

class ModelManager;

// Given a folder, never fails and touches nothing on the disk; without one
// it takes the fallback (config/models/summary, else
// ~/Brannoc/models/summary) or fails with "Could not find system data
// directory".
Result<ModelManager> new_model_manager(std::optional<std::filesystem::path> models_dir,
                                       const ModelFolderFallback& fallback = system_model_folder_fallback());

class ModelManager {
 public:
  // Runs in every scan just before the new table is swapped in; for tests
  // that put a download's updates into that window.
  using ScanHook = std::function<void()>;

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Creates the folder when it is missing (failing with the system's error
  // text), then scans it.
  Status init_model_manager();
  // Rebuilds the table from the disk; never fails, never changes a file.
  void scan_builtin_models();
  // Copies of every entry, in the table's own order.
  std::vector<summary_engine::ModelInfo> list_builtin_models() const;
  std::optional<summary_engine::ModelInfo> get_builtin_model_info(std::string_view name) const;

  // The download's side of the table. A scan running meanwhile keeps every
  // entry written through these (it would otherwise put back what it saw
  // before), and keeps the entries of running downloads whatever it finds.
  //
  // Adds the name to the running downloads; false when it is there already.
  bool register_download(std::string_view name);
  // Sets the status of the name's entry, when it has one.
  void set_model_status(std::string_view name, summary_engine::ModelStatus status);
  // Writes the final status, then removes the name from the running
  // downloads, both under the running-downloads lock.
  void finish_download(std::string_view name, summary_engine::ModelStatus status);
  bool is_downloading(std::string_view name) const;

  // The model whose download the user asked to stop, or none.
  std::optional<std::string> cancel_request() const;
  void set_cancel_request(std::optional<std::string> name);

  void set_scan_hook(ScanHook hook) { scan_hook_ = std::move(hook); }

 private:
  friend Result<ModelManager> new_model_manager(std::optional<std::filesystem::path> models_dir,
                                                const ModelFolderFallback& fallback);

  struct Table {
    mutable std::shared_mutex mutex;
    std::map<std::string, summary_engine::ModelInfo, std::less<>> models;
    // Per name, the sequence number of the last write made outside a scan.
    std::map<std::string, uint64_t, std::less<>> written_at;
    std::atomic<uint64_t> writes{0};
  };
  struct Downloads {
    mutable std::shared_mutex mutex;
    std::set<std::string, std::less<>> names;
  };
  struct CancelRequest {
    mutable std::shared_mutex mutex;
    std::optional<std::string> name;
  };

  explicit ModelManager(std::filesystem::path models_dir);
  // Under the table's exclusive lock.
  void write_status_locked(std::string_view name, summary_engine::ModelStatus status);

  std::filesystem::path models_dir_;
  std::shared_ptr<Table> table_;
  std::shared_ptr<Downloads> downloads_;
  std::shared_ptr<CancelRequest> cancel_;
  ScanHook scan_hook_;
};

}  // namespace quorvel::summary_engine
