/*
 * Fetches a model file into a ".part" beside its final name, checks it and only then renames it
 * into place. A download first registers its name and a stop source under one lock; a cancel from
 * another thread finds that stop source and triggers it. The transfer continues an existing
 * ".part" where it can, and each way out of it hands a final status to the manager. While bytes
 * arrive, the network layer feeds a reporter, which thins the figures out and passes them to the
 * manager's status table and the caller's callback.
 */
#include "summary_engine/download.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/log.h"
#include "net/download.h"
#include "net/status.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "summary_engine/client.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using summary_engine::ModelStatus;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDownloadTarget = "app_lib::summary::summary_engine::model_manager";
// "MB" in the figures, log lines and size checks means 2^20 bytes, the same unit as the
// catalogue's size_mb.
constexpr double kMiB = 1048576.0;
constexpr std::string_view kStallMessage = "Download timeout - No data received for 30 seconds";
// What net::download_to_file says when a 206 continues at another byte.
constexpr std::string_view kMovedResume = "the server resumed at another position";

BuiltinDownloadSettings& settings_slot() {
  static BuiltinDownloadSettings settings;
  return settings;
}

// The stop sources of the running downloads, per manager and model.
struct RunningStops {
  // Guards the map and also the step in download_builtin_model that tests for a running download
  // and registers a new one.
  std::mutex mutex;
  // Copies of a stop_source share one stop state, so the copy kept here stops the transfer that
  // holds a token of the original. The manager's address in the key keeps equal model names of
  // different managers apart.
  std::map<std::pair<const ModelManager*, std::string>, std::stop_source, std::less<>> stops;
};
RunningStops& running_stops() {
  static RunningStops stops;
  return stops;
}

// Rounds down, so 100 means that all bytes are there: 1999 of 2000 bytes is 99.95 percent and
// gives 99. An unknown total, passed as 0, gives 0.
uint8_t status_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint8_t>(std::min(100.0, std::floor(static_cast<double>(downloaded) * 100.0 / total)));
}

// Builds the report for the callback. Its percentage is limited only by the range of uint8_t,
// while status_percent stops at 100: 300 of 200 bytes gives 150 here and 100 there.
DownloadProgress figures(uint64_t downloaded, uint64_t total, double speed) {
  DownloadProgress p;
  p.downloaded_bytes = downloaded;
  p.total_bytes = total;
  p.downloaded_mb = static_cast<double>(downloaded) / kMiB;
  p.total_mb = total > 0 ? static_cast<double>(total) / kMiB : 0.0;
  p.speed_mbps = speed;
  if (total > 0)
    p.progress = static_cast<uint8_t>(std::min(255.0, std::floor(static_cast<double>(downloaded) * 100.0 / total)));
  return p;
}

void call(const DownloadProgressCallback& callback, const DownloadProgress& progress) {
  // Calling an empty std::function would throw, so a caller without interest in progress may pass
  // one.
  if (callback) callback(progress);
}

// Each failure reads as "no length", so callers treat a missing file and an unreadable one alike.
std::optional<uint64_t> file_length(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

// The reports of one transfer: the first figures, then one per percent
// rise, after each report interval, and at completion.
class Reporter {
 public:
  // Keeps references and a view, no copies, so the manager, name and callback must outlive the
  // reporter. transfer builds a new one for each round on its own stack.
  Reporter(ModelManager& manager, std::string_view name, const DownloadProgressCallback& callback,
           uint64_t resume_offset, std::chrono::milliseconds interval)
      : manager_(manager), name_(name), callback_(callback), resume_offset_(resume_offset), interval_(interval) {}

  bool started() const { return started_; }
  uint64_t downloaded() const { return downloaded_; }
  uint64_t total() const { return total_; }

  void operator()(const net::DownloadProgress& p) {
    if (!started_) return start(p);
    // The network layer reports a running count, so the difference is what arrived since the last
    // call. The subtraction is unsigned and needs a count that does not fall.
    since_report_ += p.downloaded_bytes - downloaded_;
    downloaded_ = p.downloaded_bytes;
    const uint8_t percent = status_percent(downloaded_, total_);
    // Without a total nothing counts as complete: the interval decides.
    const bool complete = total_ > 0 && downloaded_ >= total_;
    const auto now = Clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report_);
    // Silent unless the file is complete, the percentage rose or the interval has passed. A model
    // of 1221 MB gains a percent about every 12 MB, so on a slow line it is the interval that
    // keeps reports coming.
    if (!complete && percent <= last_percent_ && waited < interval_) return;

    const double seconds = std::chrono::duration<double>(now - last_report_).count();
    const double since_start = std::chrono::duration<double>(now - start_).count();
    double speed = 0.0;
    // Normally the speed of the last stretch alone: 24 MB in 2 seconds gives 12. If the clock has
    // not moved since the last report, the average since the start stands in, and if that has no
    // length either, the speed stays 0, so nothing is divided by zero.
    if (seconds > 0)
      speed = static_cast<double>(since_report_) / kMiB / seconds;
    else if (since_start > 0)
      speed = static_cast<double>(downloaded_ - start_bytes_) / kMiB / since_start;
    const DownloadProgress report = figures(downloaded_, total_, speed);
    log::info(kDownloadTarget, "Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", report.downloaded_mb, report.total_mb,
              speed);
    // The status table is updated before the callback runs, so a callback that asks the manager
    // already finds this percentage.
    manager_.set_model_status(name_, ModelStatus{ModelStatus::Downloading{complete ? uint8_t{100} : percent}});
    call(callback_, report);
    last_percent_ = percent;
    last_report_ = now;
    since_report_ = 0;
  }

 private:
  // The reply has been judged: a 206 continues the ".part", anything else
  // starts it over.
  void start(const net::DownloadProgress& p) {
    started_ = true;
    total_ = p.total_bytes;
    downloaded_ = p.downloaded_bytes;
    // Bytes counted in the first report mean that the server continued the ".part". A count of 0
    // despite a resume offset means that it sends the whole file again.
    if (downloaded_ > 0) {
      log::info(kDownloadTarget, "Server supports resume, {} MB remaining", (total_ - resume_offset_) >> 20);
    } else if (resume_offset_ > 0) {
      log::warn(kDownloadTarget, "Server doesn't support resume, starting fresh download");
    }
    log::info(kDownloadTarget, "Total size: {} MB", total_ >> 20);
    const DownloadProgress first = figures(downloaded_, total_, 0.0);
    call(callback_, first);
    log::info(kDownloadTarget, "Starting at {:.1f} MB / {:.1f} MB", first.downloaded_mb, first.total_mb);
    last_percent_ = status_percent(downloaded_, total_);
    // The clock starts after the first callback, so time spent there does not lower the measured
    // speed.
    start_ = last_report_ = Clock::now();
    // Bytes already on disk are left out of the average since the start.
    start_bytes_ = downloaded_;
  }

  ModelManager& manager_;
  std::string_view name_;
  const DownloadProgressCallback& callback_;
  uint64_t resume_offset_;
  std::chrono::milliseconds interval_;
  // Lets transfer tell a request that failed before any report from a body that broke off later;
  // the two get different error texts.
  bool started_ = false;
  // Taken from the first report only; 0 when the server did not state a length.
  uint64_t total_ = 0;
  uint64_t downloaded_ = 0;
  uint64_t since_report_ = 0;
  uint64_t start_bytes_ = 0;
  uint8_t last_percent_ = 0;
  Clock::time_point start_{};
  Clock::time_point last_report_{};
};

// The class text of an error that broke the body off.
std::string_view body_error_class(net::ErrorKind kind) {
  // Cancellation, HTTP status, stall and file errors have been answered in transfer before this is
  // asked, so the default covers the remaining kinds.
  switch (kind) {
    case net::ErrorKind::Timeout:
      return "Connection timeout - Check your internet";
    case net::ErrorKind::Connect:
      return "Connection failed - Check your internet";
    case net::ErrorKind::Body:
      return "Stream interrupted - Network unstable";
    default:
      return "Download error";
  }
}

// Runs the transfer of an already registered download to its end.
Status transfer(ModelManager& manager, std::string_view name, const ModelDef& def,
                const DownloadProgressCallback& on_progress, std::stop_token stop) {
  // A reference to the process-wide settings, read without a lock until the transfer ends, so they
  // must not be replaced meanwhile.
  const BuiltinDownloadSettings& settings = builtin_download_settings();
  const fs::path file = manager.models_dir() / def.gguf_file;
  const fs::path part = partial_download_path(file);
  const SizeBounds bounds = expected_size_bounds(def.size_mb);
  // finish_download is the only counterpart to register_download here, so each way out of this
  // function has to go through it. The status gets a copy of the message because the next line
  // moves the text away.
  auto fail = [&](std::string message) -> Status {
    manager.finish_download(name, ModelStatus{ModelStatus::Error{message}});
    return Err(std::move(message));
  };

  // An existing file is sorted into three cases. Within the bounds it is accepted without a
  // request, too large it is deleted, and otherwise it becomes the ".part" to continue.
  if (auto size = file_length(file)) {
    const uint64_t size_mb = *size >> 20;
    if (bounds.holds(*size)) {
      log::info(kDownloadTarget, "Model '{}' already exists and is valid ({} MB), skipping download", name, size_mb);
      manager.finish_download(name, ModelStatus{ModelStatus::Available{}});
      DownloadProgress done = figures(*size, *size, 0.0);
      done.progress = 100;
      call(on_progress, done);
      return Ok();
    }
    if (size_mb > bounds.upper) {
      log::warn(kDownloadTarget,
                "Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading", name,
                size_mb, bounds.upper);
      std::error_code ec;
      fs::remove(file, ec);
      // The download goes on even if the deletion failed, since it writes to the ".part" and needs
      // the final name only at the end.
      if (ec) log::warn(kDownloadTarget, "Failed to delete oversized model file: {}", platform::os_error_text(ec));
    } else {
      log::info(kDownloadTarget,
                "Model '{}' exists but is incomplete ({} MB, expected min {} MB), will resume download", name, size_mb,
                bounds.lower);
      // A partial file from before downloads went to ".part" is continued
      // there.
      std::error_code ec;
      // An existing ".part" takes precedence. A failed rename is ignored, because the download
      // then simply starts at byte 0.
      if (!file_length(part)) fs::rename(file, part, ec);
    }
  }
  // Resuming only appends, so a partial file beyond the upper bound could not become valid any
  // more.
  if (auto size = file_length(part); size && (*size >> 20) > bounds.upper) {
    log::warn(kDownloadTarget, "Partial download of '{}' is too large ({} MB, expected max {} MB), starting over", name,
              *size >> 20, bounds.upper);
    std::error_code ec;
    fs::remove(part, ec);
  }

  log::info(kDownloadTarget, "Downloading from: {}", def.download_url);
  log::info(kDownloadTarget, "Saving to: {}", platform::path_text_lossy(file));
  {
    std::error_code ec;
    if (!fs::exists(manager.models_dir(), ec)) {
      fs::create_directories(manager.models_dir(), ec);
      if (ec) return fail(platform::os_error_text(ec));
    }
  }

  net::Request request{.method = "GET",
                       .url = def.download_url,
                       .timeout = settings.request_timeout,
                       .connect_timeout = settings.connect_timeout,
                       .max_redirects = settings.max_redirects};
  net::HttpResult<net::DownloadOutcome> outcome;
  uint64_t resume_offset = 0;
  bool started = false;
  // A second round only when a 206 continued at another byte: the ".part"
  // is then fetched whole.
  for (int round = 0; round < 2; ++round) {
    // Read anew in each round: once the ".part" has been removed, the second round finds 0 and
    // asks for the whole file.
    resume_offset = file_length(part).value_or(0);
    if (resume_offset > 0)
      log::info(kDownloadTarget, "Resuming download from byte {} ({:.1f} MB)", resume_offset, resume_offset / kMiB);
    Reporter reporter(manager, name, on_progress, resume_offset, settings.report_interval);
    // std::ref passes this very reporter; with a copy, started() would still be false here after
    // the transfer.
    net::DownloadOptions options{.resume = true,
                                 .stall = settings.stall,
                                 .stop = stop,
                                 .on_progress = std::ref(reporter),
                                 .write_buffer = std::size_t{8} << 20};
    outcome = net::download_to_file(request, part, options);
    started = reporter.started();
    // Success and nearly all errors leave the loop here. The second round needs an error of kind
    // Other, no report so far and a message that starts with kMovedResume. That is a match on
    // text, so the constant must follow the wording used by net::download_to_file.
    if (outcome || started || outcome.error().kind != net::ErrorKind::Other ||
        !outcome.error().message.starts_with(kMovedResume))
      break;
    log::warn(kDownloadTarget, "Server doesn't support resume, starting fresh download");
    std::error_code ec;
    fs::remove(part, ec);
  }

  if (!outcome) {
    const net::Error& error = outcome.error();
    switch (error.kind) {
      case net::ErrorKind::Cancelled:
        log::info(kDownloadTarget, "Download cancelled for model: {}", name);
        // A cancel ends as NotDownloaded and not as Error. The ".part" is left in place, so a
        // later download can continue it.
        manager.finish_download(name, ModelStatus{ModelStatus::NotDownloaded{}});
        return Err(std::string(kDownloadCancelledMessage));
      case net::ErrorKind::Status:
        return fail(quorvel::format("Download failed with status: {}", net::status_text(error.status)));
      case net::ErrorKind::Stalled:
        log::warn(kDownloadTarget, "Download timeout for {}: no data received for 30 seconds", name);
        return fail(std::string(kStallMessage));
      case net::ErrorKind::File:
        // Once a report has come, the file was already open, so the error concerns writing and not
        // opening.
        if (started) return fail(quorvel::format("Error writing to file: {}", error.message));
        // Opening fails before the first report; whether the reply was a
        // resume is not known then, the resume offset tells what was meant.
        if (resume_offset > 0) return fail(quorvel::format("Failed to open file for append: {}", error.message));
        return fail(quorvel::format("Failed to create file: {}", error.message));
      default:
        break;
    }
    if (!started) return fail(quorvel::format("Failed to start download: {}", error.message));
    log::error(kDownloadTarget, "Download error for {}: {}", name, error.message);
    const std::string_view kind = body_error_class(error.kind);
    // The status keeps just the short class text, while the caller gets the detail appended to it.
    // That is why fail, which uses one text for both, is not called here.
    manager.finish_download(name, ModelStatus{ModelStatus::Error{std::string(kind)}});
    return Err(quorvel::format("{}: {}", kind, error.message));
  }

  manager.set_model_status(name, ModelStatus{ModelStatus::Downloading{100}});
  const net::DownloadProgress& last = outcome->progress;
  // Without a total the bytes received stand in for it.
  DownloadProgress done =
      figures(last.total_bytes > 0 ? last.total_bytes : last.downloaded_bytes, last.total_bytes, 0.0);
  // Without a stated length there is no percentage to claim: 500 bytes received give
  // downloaded_bytes 500, total_bytes 0 and progress 0.
  done.progress = last.total_bytes > 0 ? 100 : 0;
  call(on_progress, done);
  std::this_thread::sleep_for(settings.settle);

  // Like fail, but the status and the returned error begin with different words.
  auto refuse = [&](const std::string& why) -> Status {
    log::error(kDownloadTarget, "Downloaded file failed validation: {}", why);
    manager.finish_download(name, ModelStatus{ModelStatus::Error{"Validation failed: " + why}});
    return Err("File validation failed: " + why);
  };
  // A file that fails the signature check is deleted, because resuming would only append to a
  // wrong beginning.
  if (auto verified = verify_model_file(part); !verified) {
    std::error_code ec;
    fs::remove(part, ec);
    return refuse(verified.error());
  }
  // A reply that ended early without saying its length, or a whole file
  // that is not the catalogue's, is no model either; the ".part" stays for
  // a resume.
  if (const uint64_t size = file_length(part).value_or(0); !bounds.holds(size)) {
    return refuse(quorvel::format("size mismatch: {} MB, expected {}-{} MB", size >> 20, bounds.lower, bounds.upper));
  }
  std::error_code ec;
  // Both names lie in the same folder, so the rename is one atomic step: under the final name a
  // reader does not see a half-written file.
  fs::rename(part, file, ec);
  if (ec) return fail(platform::os_error_text(ec));
  // Only now: a transfer that ended is no model until the checks passed.
  log::info(kDownloadTarget, "Download completed for model: {}", name);
  manager.finish_download(name, ModelStatus{ModelStatus::Available{}});
  return Ok();
}

}  // namespace

const BuiltinDownloadSettings& builtin_download_settings() { return settings_slot(); }
void set_builtin_download_settings(BuiltinDownloadSettings settings) { settings_slot() = settings; }

// += extends the file name itself, where / would add a path component: "gemma-3-1b-it-Q8_0.gguf"
// becomes "gemma-3-1b-it-Q8_0.gguf.part".
fs::path partial_download_path(const fs::path& file) {
  fs::path part = file;
  part += ".part";
  return part;
}

// Judges the first four bytes alone, so a truncated file passes; transfer therefore checks the
// size as well.
Status verify_model_file(const fs::path& file) {
  auto start = platform::read_regular_file_start(file, 4);
  if (!start) return Err(std::move(start.error().reason));
  // A shorter file must stop here, because the message below reads all four bytes by index.
  if (start->size() != 4) return Err("failed to fill whole buffer");
  const std::string& magic = *start;
  static constexpr std::array<std::string_view, 4> kSignatures = {"GGUF", "ggla", "ggml", "ggjt"};
  const std::string_view got(magic);
  if (std::find(kSignatures.begin(), kSignatures.end(), got) != kSignatures.end()) return Ok();
  // The casts make bytes above 127 appear as positive numbers. A web page saved in place of a
  // model, starting with "<!DO", shows up as 60, 33, 68 and 79.
  return Errf("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML",
              static_cast<unsigned char>(magic[0]), static_cast<unsigned char>(magic[1]),
              static_cast<unsigned char>(magic[2]), static_cast<unsigned char>(magic[3]));
}

Status download_builtin_model(ModelManager& manager, std::string_view name,
                              const DownloadProgressCallback& on_progress) {
  log::info(kDownloadTarget, "Starting download for model: {}", name);
  // Looked up before the lock is taken, so the catalogue is not built while other downloads wait.
  // The result is judged only after the test for a running download.
  auto def = find_builtin_model(name);
  std::stop_source stop;
  const auto key = std::make_pair(static_cast<const ModelManager*>(&manager), std::string(name));
  {
    // The stop source joins under the same hold as the registration, so a
    // cancel that finds the name running always reaches this download.
    RunningStops& running = running_stops();
    std::lock_guard lock(running.mutex);
    if (manager.is_downloading(name)) {
      log::warn(kDownloadTarget, "Download already in progress for model: {}", name);
      return Err("Download already in progress");
    }
    if (!def) return Errf("Unknown model: {}", name);
    manager.register_download(name);
    running.stops.insert_or_assign(key, stop);
  }
  manager.set_cancel_request(std::nullopt);
  manager.set_model_status(name, ModelStatus{ModelStatus::Downloading{0}});

  // Runs without the lock, so a cancel can reach the map and other models can be downloaded at the
  // same time.
  Status result = transfer(manager, name, *def, on_progress, stop.get_token());
  RunningStops& running = running_stops();
  std::lock_guard lock(running.mutex);
  // Erases the entry only if it is still this download's own. Once the transfer has finished the
  // name, a new download may have registered and put its stop source under the same key, and
  // removing that one would put it out of a cancel's reach.
  if (auto it = running.stops.find(key); it != running.stops.end() && it->second == stop) running.stops.erase(it);
  return result;
}

void cancel_builtin_download(ModelManager& manager, std::string_view name) {
  log::info(kDownloadTarget, "Cancelling download for model: {}", name);
  {
    RunningStops& running = running_stops();
    std::lock_guard lock(running.mutex);
    manager.set_cancel_request(std::string(name));
    auto it = running.stops.find(std::make_pair(static_cast<const ModelManager*>(&manager), std::string(name)));
    // Without an entry there is nothing to stop, and the call goes on without an error.
    if (it != running.stops.end()) it->second.request_stop();
  }
  manager.set_model_status(name, ModelStatus{ModelStatus::NotDownloaded{}});
  // Waits a fixed time and not for the transfer's actual end. The lock has been released by then,
  // so the ending download can remove its entry.
  std::this_thread::sleep_for(builtin_download_settings().cancel_wait);
}

Status delete_builtin_model(ModelManager& manager, std::string_view name) {
  log::info(kDownloadTarget, "Deleting model: {}", name);
  auto def = find_builtin_model(name);
  if (!def) return Errf("Unknown model: {}", name);
  const fs::path file = manager.models_dir() / def->gguf_file;
  // The ".part" of a cancelled or failed download goes too: the scan does
  // not see it, so nothing else would ever free its room.
  for (const fs::path& path : {file, partial_download_path(file)}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is still found and removed. A path
    // that does not exist is skipped, so deleting a model without files succeeds.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    fs::remove(path, ec);
    // A failure returns at once, before a remaining path is tried and before the status changes.
    if (ec) return Err(platform::os_error_text(ec));
    log::info(kDownloadTarget, "Deleted model file: {}", platform::path_text_lossy(path));
  }
  manager.set_model_status(name, ModelStatus{ModelStatus::NotDownloaded{}});
  return Ok();
}

}  // namespace quorvel::summary_engine
