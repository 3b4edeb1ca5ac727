/*
 * Keeps a table of the built-in models and their states, filled by scanning the models folder and
 * updated by status writes from downloads. Three pieces of state sit behind shared pointers, each
 * with its own mutex: the table, the names of running downloads and the latest cancel request. A
 * scan looks at the files without holding a lock across the loop, then merges under both locks so
 * that newer writes survive. Where the downloads and table locks are needed together, the
 * downloads lock is taken first. The table has no entries until a scan has run, which
 * init_model_manager does once the folder exists.
 */
#include "summary_engine/model_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "summary_engine/client.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using summary_engine::ModelInfo;
using summary_engine::ModelStatus;

constexpr std::string_view kModelManagerTarget = "app_lib::summary::summary_engine::model_manager";

// As a float-to-integer cast that saturates: below zero (and NaN) gives 0,
// beyond the range the largest value.
uint64_t saturating_u64(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here.
  if (!(value > 0)) return 0;
  // The limit is 2^64, since the largest uint64_t has no exact double. Casting a value at or above
  // it would be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// The file's size in bytes, or the system's error text.
Result<uint64_t> file_length_or_error(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err(platform::last_os_error_text());
  return static_cast<uint64_t>(st.st_size);
}

// Writes the fraction digit by digit, keeping leading zeros and dropping trailing ones. With
// integer 1, fraction 50 and divisor 1000, the divisor falls to 100 and gives '0', then to 10 and
// gives '5', which leaves 0 and ends the loop: "1.05".
void append_decimal(std::string& out, uint64_t integer, uint64_t fraction, uint64_t divisor) {
  out += std::to_string(integer);
  if (fraction == 0) return;
  out.push_back('.');
  while (fraction > 0 && divisor > 1) {
    divisor /= 10;
    out.push_back(static_cast<char>('0' + fraction / divisor));
    fraction %= divisor;
  }
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1: 1,500,000 ns becomes "1.5ms" and
// 999 ns stays "999ns". Negative durations count as zero and give "0ns".
std::string duration_debug_text(std::chrono::nanoseconds duration) {
  const uint64_t nanos = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  std::string out;
  if (nanos >= 1'000'000'000) {
    append_decimal(out, nanos / 1'000'000'000, nanos % 1'000'000'000, 1'000'000'000);
    out += "s";
  } else if (nanos >= 1'000'000) {
    append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 1'000'000);
    out += "ms";
  } else if (nanos >= 1'000) {
    append_decimal(out, nanos / 1'000, nanos % 1'000, 1'000);
    out += "µs";
  } else {
    out = std::to_string(nanos) + "ns";
  }
  return out;
}

// Ten percent either way, with fractions cut off: 1019 gives 917 to 1120.
SizeBounds expected_size_bounds(uint64_t size_mb) {
  const double expected = static_cast<double>(size_mb);
  return {saturating_u64(expected * 0.9), saturating_u64(expected * 1.1)};
}

// The lookups are wrapped in functions so that they run only when new_model_manager needs them:
// neither when a folder was given, and the home folder only after the configuration folder failed.
ModelFolderFallback system_model_folder_fallback() {
  return {[] { return platform::system_paths().config_dir(); }, [] { return platform::SystemPaths().home_dir(); }};
}

// A mutex can be neither moved nor copied. Keeping each one with its data behind a pointer lets
// new_model_manager return the manager by value.
ModelManager::ModelManager(fs::path models_dir)
    : models_dir_(std::move(models_dir)),
      table_(std::make_shared<Table>()),
      downloads_(std::make_shared<Downloads>()),
      cancel_(std::make_shared<CancelRequest>()) {}

// A given folder is used as it is; otherwise the configuration folder is tried, then the home
// folder. A fallback function that is not set counts as a failed lookup. The folder is only chosen
// here; init_model_manager creates it.
Result<ModelManager> new_model_manager(std::optional<fs::path> models_dir, const ModelFolderFallback& fallback) {
  fs::path folder;
  if (models_dir) {
    folder = std::move(*models_dir);
  } else {
    log::warn(kModelManagerTarget, "ModelManager: No models directory provided, using fallback path");
    // The configuration folder is the roaming "Brannoc" folder already.
    if (auto config = fallback.config_dir ? fallback.config_dir() : Result<fs::path>(Err("")); config) {
      folder = *config / "models" / "summary";
    } else if (auto home = fallback.home_dir ? fallback.home_dir() : Result<fs::path>(Err("")); home) {
      folder = *home / "Brannoc" / "models" / "summary";
    } else {
      return Err("Could not find system data directory");
    }
  }
  log::info(kModelManagerTarget, "Built-in AI ModelManager using directory: {}", platform::path_text_lossy(folder));
  return ModelManager(std::move(folder));
}

Status ModelManager::init_model_manager() {
  struct stat st{};
  if (::stat(models_dir_.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(models_dir_, ec);
    if (ec) return Err(platform::os_error_text(ec));
    log::info(kModelManagerTarget, "Created models directory: {}", platform::path_text_lossy(models_dir_));
  }
  scan_builtin_models();
  return Ok();
}

void ModelManager::scan_builtin_models() {
  const auto start = std::chrono::steady_clock::now();
  // Writes made outside this scan from here on win over what it finds.
  const uint64_t writes_at_start = table_->writes.load();
  log::info(kModelManagerTarget, "Starting model scan in directory: {}", platform::path_text_lossy(models_dir_));
  std::map<std::string, ModelInfo, std::less<>> fresh;
  for (const ModelDef& model : builtin_model_catalog()) {
    const fs::path path = models_dir_ / model.gguf_file;
    const std::string path_text = platform::path_text_lossy(path);
    log::debug(kModelManagerTarget, "Checking model '{}' at path: {}", model.name, path_text);
    // While a download runs, its table entry says more than the half-finished state on disk. If
    // the table has no entry yet, as before the first scan, the file is checked like any other.
    if (is_downloading(model.name)) {
      std::optional<ModelInfo> live = get_builtin_model_info(model.name);
      if (live) {
        fresh.insert_or_assign(model.name, std::move(*live));
        log::debug(kModelManagerTarget, "Model '{}': Preserving Downloading status during scan", model.name);
        continue;
      }
    }
    ModelStatus status;
    if (!file_length_or_error(path)) {
      status.state = ModelStatus::NotDownloaded{};
      log::debug(kModelManagerTarget, "Model '{}': NOT FOUND", model.name);
    } else if (auto length = file_length_or_error(path); !length) {
      status.state = ModelStatus::Error{"Failed to read metadata: " + length.error()};
      log::error(kModelManagerTarget, "Model '{}': Failed to read metadata: {}", model.name, length.error());
    } else {
      // Whole units of 2^20 bytes, rounded down: 1,572,864 bytes give 1.
      const uint64_t size = *length >> 20;
      const SizeBounds bounds = expected_size_bounds(model.size_mb);
      log::info(kModelManagerTarget, "Model '{}': found {} MB (expected {}-{} MB)", model.name, size, bounds.lower,
                bounds.upper);
      if (!bounds.holds(*length)) {
        status.state = ModelStatus::Corrupted{size, bounds.lower};
        log::warn(kModelManagerTarget, "Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", model.name, size,
                  model.size_mb);
      } else {
        status.state = ModelStatus::Available{};
        log::info(kModelManagerTarget, "Model '{}': AVAILABLE", model.name);
      }
    }
    fresh.insert_or_assign(model.name, ModelInfo{model.name, model.display_name, std::move(status), path,
                                                 model.size_mb, model.context_size, model.description,
                                                 model.gguf_file});
  }
  // Runs after the files were looked at and before the locks are taken, so the hook may call
  // methods that lock the table or the downloads.
  if (scan_hook_) scan_hook_();
  // Held until the new table is in place, so no download can register or finish during the merge.
  // finish_download locks in the same order; reversing it here could deadlock the two.
  std::shared_lock running(downloads_->mutex);
  std::unique_lock lock(table_->mutex);
  // What a download has written, or is writing, is newer than what this
  // scan saw of its file.
  for (auto& [name, info] : fresh) {
    auto written = table_->written_at.find(name);
    // If the scan began at write 5, an entry written as number 6 is kept from the live table,
    // while one written as number 5 gives way to what the scan found.
    const bool written_since = written != table_->written_at.end() && written->second > writes_at_start;
    if (!written_since && !downloads_->names.contains(name)) continue;
    if (auto live = table_->models.find(name); live != table_->models.end()) info = live->second;
  }
  const std::size_t checked = fresh.size();
  // Replaces the whole map, so entries for names outside the catalogue disappear. The write
  // numbers stay, as later scans compare against them.
  table_->models = std::move(fresh);
  log::info(kModelManagerTarget, "Model scan complete: {} models checked in {}", checked,
            duration_debug_text(std::chrono::steady_clock::now() - start));
}

// Returns copies in name order, so the caller can use them without the lock; later status changes
// do not reach them.
std::vector<ModelInfo> ModelManager::list_builtin_models() const {
  std::shared_lock lock(table_->mutex);
  std::vector<ModelInfo> out;
  out.reserve(table_->models.size());
  for (const auto& [name, info] : table_->models) out.push_back(info);
  return out;
}

std::optional<ModelInfo> ModelManager::get_builtin_model_info(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->models.find(name);
  if (it == table_->models.end()) return std::nullopt;
  return it->second;
}

// Test and insert happen under one exclusive lock, so of two callers with the same name only one
// gets true. The name stays registered until finish_download removes it.
bool ModelManager::register_download(std::string_view name) {
  std::unique_lock lock(downloads_->mutex);
  return downloads_->names.emplace(name).second;
}

// The caller must hold the table's mutex exclusively. The counter is raised before its value is
// stored, so the first write is number 1 and beats a scan that started at 0. The number is
// recorded even when the table has no entry for the name.
void ModelManager::write_status_locked(std::string_view name, ModelStatus status) {
  const uint64_t sequence = table_->writes.fetch_add(1) + 1;
  table_->written_at.insert_or_assign(std::string(name), sequence);
  if (auto it = table_->models.find(name); it != table_->models.end()) it->second.status = std::move(status);
}

void ModelManager::set_model_status(std::string_view name, ModelStatus status) {
  std::unique_lock lock(table_->mutex);
  write_status_locked(name, std::move(status));
}

// Writes the final state and removes the name under one hold of the downloads lock. A merging scan
// thus sees the name still registered or the new write number, and keeps the live entry in both
// cases. Removing the name first and unlocking would open a gap in which a scan could restore an
// old state.
void ModelManager::finish_download(std::string_view name, ModelStatus status) {
  std::unique_lock running(downloads_->mutex);
  {
    std::unique_lock lock(table_->mutex);
    write_status_locked(name, std::move(status));
  }
  if (auto it = downloads_->names.find(name); it != downloads_->names.end()) downloads_->names.erase(it);
}

// The answer can be out of date once the lock is released, which is why the scan checks the names
// again while merging.
bool ModelManager::is_downloading(std::string_view name) const {
  std::shared_lock lock(downloads_->mutex);
  return downloads_->names.contains(name);
}

std::optional<std::string> ModelManager::cancel_request() const {
  std::shared_lock lock(cancel_->mutex);
  return cancel_->name;
}

// There is a single slot: a new name replaces the earlier one, and nullopt clears it.
void ModelManager::set_cancel_request(std::optional<std::string> name) {
  std::unique_lock lock(cancel_->mutex);
  cancel_->name = std::move(name);
}

}  // namespace quorvel::summary_engine
