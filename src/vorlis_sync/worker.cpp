/*
 * Runs the background loop that applies the service's meeting deletions locally and uploads queued
 * pushes. After a start delay, each cycle loads the pairing, works through the forget feed, drains
 * the queue and then waits for the period or a wake-up. For a tombstone, ForgetFeed removes the
 * recording folder first and the database rows afterwards. The cursor in the relay store moves
 * only over processed tombstones, so a failed one is met again in a later cycle. Settings managed
 * on the app replace the defaults and must be in place before the worker starts.
 */
#include "vorlis_sync/worker.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "framework/plugins/store.h"
#include "vorlis_sync/drain.h"
#include "vorlis_sync/folder_confinement.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/tool_call.h"

namespace quorvel::vorlis_sync {
namespace {

namespace fs = std::filesystem;
using stt_engine::RelayConfig;

// Asked for in the single call of a cycle; a longer backlog is worked off over later cycles as the
// cursor advances.
constexpr int kTombstoneLimit = 500;

// A text member of a tombstone; "" when missing or not a string.
std::string member_text(const json::Value& tombstone, std::string_view key) {
  const json::Value* value = tombstone.find(key);
  return value && value->is_string() ? value->as_string() : std::string();
}

// Processed lets the cursor pass the tombstone, even if there was nothing to delete; Failed ends
// the pass in front of it.
enum class Outcome { Processed, Failed };

// The queued pushes go only after the records are deleted. If that deletion fails they stay, and
// the tombstone is tried again.
Outcome purge_rows(const database::Pool& pool, const std::string& meeting_id) {
  auto deleted = database::delete_meeting_records(pool, meeting_id);
  if (!deleted) {
    log::warn(kSyncLogTarget, "vorlis-sync: local purge of {} failed: {} — will retry", meeting_id,
              deleted.error().text());
    return Outcome::Failed;
  }
  clear_sync_pushes_for_meeting(pool, meeting_id);
  log::info(kSyncLogTarget, "vorlis-sync: purged local meeting {} from the Vorlis forget feed (RTBF, decision #12)",
            meeting_id);
  return Outcome::Processed;
}

// Lives for one pass of the feed and holds only references, so it must not outlast the objects
// given to it.
class ForgetFeed {
 public:
  ForgetFeed(const framework::AppHandle& app, const database::Pool& pool, const platform::Paths& paths,
             const SyncWorkerSettings& settings)
      : app_(app), pool_(pool), paths_(paths), settings_(settings) {}

  Outcome process(const json::Value& tombstone) {
    // The copy is made within this statement, while the temporary string that the trimmed view
    // points into still exists.
    const std::string meeting_id(unicode::trim(member_text(tombstone, "client_meeting_id")));
    // Without an id there is nothing to apply, now or later, so the entry must not hold up the
    // feed.
    if (meeting_id.empty()) return Outcome::Processed;
    // An empty outer optional means no such meeting, an empty inner one a meeting without a
    // folder. The connection is given back before any files are removed.
    auto folder = [&]() -> database::DbResult<std::optional<std::optional<std::string>>> {
      auto conn = TRY(pool_.acquire());
      return conn->query_optional<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?",
                                                              meeting_id);
    }();
    if (!folder) {
      log::warn(kSyncLogTarget, "vorlis-sync: tombstone lookup for {} failed: {}", meeting_id,
                folder.error().text());
      return Outcome::Failed;
    }
    // The meeting is already gone here, but pushes for it may still be queued.
    if (!*folder) {
      clear_sync_pushes_for_meeting(pool_, meeting_id);
      return Outcome::Processed;
    }
    // The folder goes before the rows because its path is stored only in the row read here; with
    // the row gone, a retry could not find a folder that resisted removal.
    if (**folder && !unicode::is_blank(***folder)) {
      const fs::path path(std::string(unicode::trim(***folder)));
      if (!remove_folder(path)) return Outcome::Failed;
    }
    return purge_rows(pool_, meeting_id);
  }

 private:
  // False when the folder is still there and the meeting must wait.
  bool remove_folder(const fs::path& path) {
    std::error_code ec;
    // Looks at a link itself, so a dangling link does not count as missing. A folder already
    // removed in an earlier try passes here, and the purge can go on.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return true;
    if (!folder_inside_roots(path, roots())) {
      // Left alone, and the meeting purged as one without a folder, so the
      // feed does not stall on it.
      log::warn(kSyncLogTarget, "vorlis-sync: recording folder {} lies outside the recordings folder; left in place",
                path.string());
      return true;
    }
    ec = settings_.remove_folder(path);
    if (ec) {
      log::warn(kSyncLogTarget, "vorlis-sync: could not remove recording folder {} yet: {} — will retry",
                path.string(), ec.message());
      return false;
    }
    log::info(kSyncLogTarget, "vorlis-sync: removed recording folder {} (forget feed)", path.string());
    return true;
  }

  const std::vector<fs::path>& roots() {
    // Worked out on first need and kept for the pass, so a feed without folders to remove never
    // asks for the roots.
    if (!roots_) roots_ = removable_folder_roots(app_, paths_);
    return *roots_;
  }

  const framework::AppHandle& app_;
  const database::Pool& pool_;
  const platform::Paths& paths_;
  const SyncWorkerSettings& settings_;
  std::optional<std::vector<fs::path>> roots_;
};

}  // namespace

bool SyncWorkerSettings::runtime_sleep(std::chrono::milliseconds d, std::stop_token stop) {
  return runtime::sleep_for(d, std::move(stop));
}

std::error_code SyncWorkerSettings::remove_folder_tree(const fs::path& folder) {
  // On an error part of the tree may already be gone; the next try continues with what is left. A
  // missing folder is no error.
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec;
}

SyncWorkerSettings sync_worker_settings(const framework::AppHandle& app) {
  if (auto managed = app.try_state<SyncWorkerSettings>()) return *managed;
  return {};
}

std::string read_tombstone_cursor(const framework::AppHandle& app) {
  // A store that cannot be opened reads like an empty cursor, so the feed is asked for from its
  // beginning. Repeats do little harm, as meetings already purged are simply passed.
  auto store = framework::plugins::open_store(app, stt_engine::kRelayStoreFile);
  if (!store) return {};
  return stt_engine::store_get_string(**store, kTombstoneCursorKey);
}

void write_tombstone_cursor(const framework::AppHandle& app, const std::string& cursor) {
  auto store = framework::plugins::open_store(app, stt_engine::kRelayStoreFile);
  if (!store) {
    // Failures are only logged: an older cursor merely makes a later cycle go over finished
    // tombstones again.
    log::warn(kSyncLogTarget, "vorlis-sync: tombstone cursor store unavailable: {}", store.error());
    return;
  }
  (*store)->set(kTombstoneCursorKey, json::Value(cursor));
  if (auto saved = (*store)->save(); !saved)
    log::warn(kSyncLogTarget, "vorlis-sync: failed to persist tombstone cursor: {}", saved.error());
}

void run_forget_feed(const framework::AppHandle& app, const database::Pool& pool, const RelayConfig& config,
                     const platform::Paths& paths, std::stop_token stop) {
  const SyncWorkerSettings settings = sync_worker_settings(app);
  const std::string cursor = read_tombstone_cursor(app);
  json::Object args;
  args.insert_or_assign("limit", kTombstoneLimit);
  if (!cursor.empty()) args.insert_or_assign("since", cursor);
  auto result = call_vorlis_tool(config, "list_meeting_tombstones", json::Value(std::move(args)),
                                 {.timeout = settings.tool_timeout, .stop = stop});
  // An error ends the pass with the cursor untouched. Only a 401 also changes the relay health,
  // using the token prefix from the settings.
  if (!result) {
    if (result.error().kind == VorlisToolError::Kind::Unauthorized) {
      mark_device_unauthorized(config, stt_engine::relay_settings(app).device_token_prefix);
      log::warn(kSyncLogTarget, "vorlis-sync: forget feed refused (401) — re-pair this device");
    } else {
      log::warn(kSyncLogTarget, "vorlis-sync: forget feed unavailable ({}); retrying next cycle",
                result.error().display());
    }
    return;
  }
  const json::Value* list = result->find("tombstones");
  if (!list || !list->is_array() || list->as_array().empty()) return;

  ForgetFeed feed(app, pool, paths, settings);
  std::string new_cursor = cursor;
  for (const json::Value& tombstone : list->as_array()) {
    // Tombstones finished before the stop still count, because the cursor is written after the
    // loop.
    if (stop.stop_requested()) break;
    // Stops instead of skipping, since a later tombstone would move the cursor past the failed
    // one. If the second of three fails, the cursor stays at the first and the third waits.
    if (feed.process(tombstone) == Outcome::Failed) break;
    // Byte-wise, so a longer text with an equal beginning sorts after.
    std::string created_at = member_text(tombstone, "created_at");
    if (!created_at.empty() && created_at > new_cursor) new_cursor = std::move(created_at);
  }
  // Spares the store a write in cycles that brought nothing newer.
  if (new_cursor != cursor) write_tombstone_cursor(app, new_cursor);
}

void run_sync_cycle(const framework::AppHandle& app, const platform::Paths& paths, std::stop_token stop) {
  auto state = app.try_state<database::AppState>();
  if (!state) return;
  // Loaded anew in each cycle, so a pairing made or removed while the worker runs takes effect
  // without a restart.
  auto config = stt_engine::load_relay_config(app);
  if (!config) {
    log::warn(kSyncLogTarget, "vorlis-sync: cannot read the pairing, nothing is synced: {}", config.error());
    return;
  }
  if (!*config) return;
  const database::Pool pool = state->db_manager.pool();
  // Runs before the drain so that pushes of a forgotten meeting are cleared before they could be
  // uploaded. The drain follows even if the feed failed.
  run_forget_feed(app, pool, **config, paths, stop);
  drain_sync_queue(app, **config, pool, stop);
}

void run_vorlis_sync_worker(framework::AppHandle app, const platform::Paths& paths, std::stop_token stop) {
  const SyncWorkerSettings settings = sync_worker_settings(app);
  SyncWake& wake = settings.wake ? *settings.wake : sync_wake();
  // A plain sleep: a wake-up raised meanwhile stays pending for the first wait.
  if (!settings.sleep(settings.start_delay, stop)) return;
  log::info(kSyncLogTarget, "vorlis-sync: drain task started (every {}s; wakes on enqueue)",
            std::chrono::duration_cast<std::chrono::seconds>(settings.cycle_period).count());
  while (!stop.stop_requested()) {
    if (settings.on_cycle) settings.on_cycle();
    run_sync_cycle(app, paths, stop);
    // The result is not needed: a wake-up and a timeout both start the next cycle, and a stop ends
    // the loop at its condition.
    wake.wait_for(settings.cycle_period, stop);
  }
}

std::optional<std::chrono::milliseconds> parse_sync_start_delay(std::string_view text) {
  // Nine digits keep the value far below the range of signed milliseconds before it is compared.
  // Leading zeros count, so a ten-character "0000000005" is refused.
  if (text.size() > 9) return std::nullopt;
  auto ms = ascii::parse_u64(text);
  if (!ms || std::chrono::milliseconds(*ms) > kMaxSyncStartDelay) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

Status start_sync_worker(framework::AppHandle app, const platform::Paths& paths) {
  // Only readers of the environment run at this point of the setup.
  if (const char* given = std::getenv(kSyncStartDelayVariable); given && *given != '\0' && !app.try_state<SyncWorkerSettings>()) {
    if (auto delay = parse_sync_start_delay(given)) {
      // Has to happen before the job is submitted, because the worker reads its settings once at
      // the start. Settings already managed take precedence over the variable.
      app.manage(SyncWorkerSettings{.start_delay = *delay});
    } else {
      log::warn(kSyncLogTarget, "vorlis-sync: {} must be whole milliseconds up to {}, not \"{}\"; starting after {}s",
                kSyncStartDelayVariable, kMaxSyncStartDelay.count(), given,
                std::chrono::duration_cast<std::chrono::seconds>(SyncWorkerSettings{}.start_delay).count());
    }
  }
  // Nothing else starts it again: a worker that cannot start is the caller's failure.
  return runtime::global().submit(runtime::Job([app = std::move(app), &paths](std::stop_token stop) mutable {
    // The job owns its app handle but holds paths by reference, so paths must outlive the worker.
    // The handle is moved out here, so the job can run only once.
    run_vorlis_sync_worker(std::move(app), paths, std::move(stop));
  }));
}

}  // namespace quorvel::vorlis_sync
