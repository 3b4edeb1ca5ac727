/*
 * Carries out the application's commands on the local models by finding the process's one model
 * manager and passing the work to it. A query or download creates the manager when there is none
 * yet, while cancelling and deleting need one that exists. The work runs on a copied handle after
 * the slot's mutex has been released, so a long download does not block other commands. How a
 * download goes is told twice: by events while it runs and when it ends, and by the returned
 * status.
 */
#include "summary_engine/commands.h"

#include <utility>

#include "base/debug_quote.h"
#include "base/log.h"
#include "database/manager.h"
#include "json/value.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShellTarget = "app_lib";
// The payloads under this event name are told apart by their "status" field: "downloading",
// "completed", "error" or "cancelled".
constexpr std::string_view kProgressEvent = "builtin-ai-download-progress";

// The slot is passed by value but consists of references, so this locks the shared mutex. The
// answer can be outdated as soon as it is returned, which is why store_first tests again.
bool slot_filled(ModelManagerSlot slot) {
  std::lock_guard lock(slot.mutex);
  return slot.manager != nullptr;
}

// Stores the manager when the slot is empty; true when it did. A manager
// found there stays, and the new one is dropped with the caller's copy.
bool store_first(ModelManagerSlot slot, ModelManager manager, std::string_view stored_message) {
  std::lock_guard lock(slot.mutex);
  if (slot.manager) {
    log::debug(kEngineCommandsTarget, "A model manager is stored already; keeping it");
    return false;
  }
  // From here on the manager keeps one address. The download code relies on that, because the
  // address is part of the key under which it files a running download's stop source.
  slot.manager = std::make_shared<ModelManager>(std::move(manager));
  log::info(kEngineCommandsTarget, "{}", stored_message);
  return true;
}

// The copied shared_ptr keeps the manager alive for the caller after the lock is gone.
std::shared_ptr<ModelManager> stored_manager(ModelManagerSlot slot) {
  std::lock_guard lock(slot.mutex);
  return slot.manager;
}

Result<std::shared_ptr<ModelManager>> existing_manager(ModelManagerSlot slot) {
  auto manager = stored_manager(slot);
  if (!manager) return Err("Model manager not initialized");
  return manager;
}

// A failure to emit changes nothing.
void emit_progress(const framework::AppHandle& app, json::Object payload) {
  (void)app.emit_value(kProgressEvent, json::Value(std::move(payload)));
}

// Takes the same steps as init_model_manager_lazily, but names the step that failed in the error
// text, since its caller only logs it.
Status start_at_startup(const framework::AppHandle& app, ModelManagerSlot slot) {
  auto data_dir = database::app_data_dir(app);
  if (!data_dir) return Errf("Failed to get app data dir: {}", data_dir.error().text());
  auto manager = new_model_manager(*data_dir / kModelsFolderName / "summary");
  if (!manager) return Errf("Failed to create ModelManager: {}", manager.error());
  // Initialization comes before storing, so other threads do not get hold of a manager whose start
  // failed.
  if (auto started = manager->init_model_manager(); !started)
    return Errf("Failed to initialize ModelManager: {}", started.error());
  // The result is ignored on purpose: if a command has stored a manager first, the start-up has
  // reached its goal too.
  store_first(slot, std::move(*manager), "ModelManager initialized at startup");
  return Ok();
}

}  // namespace

Result<fs::path> builtin_models_folder(const framework::AppHandle& app) {
  auto data_dir = database::app_data_dir(app);
  if (!data_dir) return Err(data_dir.error().text());
  // Must name the same folder as builtin_model_path, or a downloaded file would lie where path
  // lookup does not search.
  return *data_dir / kModelsFolderName / "summary";
}

Status init_model_manager_lazily(const framework::AppHandle& app, ModelManagerSlot slot) {
  fs::path folder = TRY(builtin_models_folder(app));
  // Given a folder, creation does not fail.
  auto manager = new_model_manager(std::move(folder));
  if (!manager) return Err(std::move(manager.error()));
  // An error returns before anything is stored, so the slot stays empty and the next command tries
  // again.
  TRY(manager->init_model_manager());
  store_first(slot, std::move(*manager), "Built-in AI model manager initialized");
  return Ok();
}

// Testing and creating are not one locked step, so two first calls may each build a manager.
// store_first keeps one of them, and reading the slot again afterwards gives both callers that
// same one.
Result<std::shared_ptr<ModelManager>> ensure_model_manager(const framework::AppHandle& app, ModelManagerSlot slot) {
  if (!slot_filled(slot)) {
    if (auto made = init_model_manager_lazily(app, slot); !made)
      return Errf("Failed to initialize model manager: {}", made.error());
  }
  auto manager = stored_manager(slot);
  if (!manager) return Err("Model manager not initialized");
  return manager;
}

void init_model_manager_at_startup(const framework::AppHandle& app, ModelManagerSlot slot) {
  // A failure ends in the log and leaves the slot as it was, so ensure_model_manager can still
  // create the manager later.
  if (auto started = start_at_startup(app, slot); !started) {
    log::warn(kShellTarget, "Failed to initialize ModelManager at startup: {}", started.error());
    log::warn(kShellTarget, "ModelManager will be lazy-initialized on first use");
    return;
  }
  log::info(kShellTarget, "ModelManager initialized successfully at startup");
}

Result<ModelJsonReply> builtin_ai_list_models(const framework::AppHandle& app, ModelManagerSlot slot) {
  auto manager = TRY(ensure_model_manager(app, slot));
  return ModelJsonReply{TRY(summary_engine::serialize_model_infos(manager->list_builtin_models()))};
}

Result<ModelJsonReply> builtin_ai_get_model_info(const framework::AppHandle& app, ModelManagerSlot slot,
                                                 const std::string& model_name) {
  auto manager = TRY(ensure_model_manager(app, slot));
  auto info = manager->get_builtin_model_info(model_name);
  if (!info) return ModelJsonReply{"null"};
  ModelJsonReply reply;
  // On an error TRY returns at once, so whatever text the reply holds by then is dropped with it.
  TRY(summary_engine::serialize_model_info(*info, reply.text));
  return reply;
}

Result<bool> builtin_ai_is_model_ready(const framework::AppHandle& app, ModelManagerSlot slot,
                                       const std::string& model_name, std::optional<bool> refresh) {
  const bool rescan = refresh.value_or(false);
  auto manager = TRY(ensure_model_manager(app, slot));
  if (rescan) manager->scan_builtin_models();
  auto info = manager->get_builtin_model_info(model_name);
  // Only the Available state counts; an unknown name, a running download and an error all answer
  // false.
  const bool ready = info && std::holds_alternative<summary_engine::ModelStatus::Available>(info->status.state);
  log::info(kEngineCommandsTarget, "Model '{}' ready check (refresh={}): {}", model_name, rescan, ready);
  return ready;
}

Result<std::optional<std::string>> builtin_ai_get_available_summary_model(const framework::AppHandle& app,
                                                                          ModelManagerSlot slot) {
  auto manager = TRY(ensure_model_manager(app, slot));
  // The choice looks only at the states in the list, so the scan has to run before the list is
  // taken.
  manager->scan_builtin_models();
  std::optional<std::string> chosen = pick_best_builtin_model(manager->list_builtin_models());
  log::info(kEngineCommandsTarget, "Available summary model check: {}", debug_optional(chosen));
  return chosen;
}

// Rests on the memory size alone, so it needs no manager and says nothing about whether the model
// has been downloaded.
std::string builtin_ai_get_recommended_model() {
  std::string name = recommended_builtin_model();
  log::info(kEngineCommandsTarget, "Recommended summary model: {}", name);
  return name;
}

void emit_builtin_download_progress(const framework::AppHandle& app, const std::string& model_name,
                                    const DownloadProgress& progress) {
  // speed_mbps is in MB of 2^20 bytes per second, not in megabits.
  emit_progress(app, json::Object{{"downloaded_mb", progress.downloaded_mb},
                                  {"model", model_name},
                                  {"progress", progress.progress},
                                  {"speed_mbps", progress.speed_mbps},
                                  {"status", "downloading"},
                                  {"total_mb", progress.total_mb}});
}

Status builtin_ai_download_model(const framework::AppHandle& app, ModelManagerSlot slot,
                                 const std::string& model_name) {
  auto manager = TRY(ensure_model_manager(app, slot));
  // The callback owns copies of the handle and the name, so it does not depend on the caller's
  // references.
  DownloadProgressCallback on_progress = [app, model_name](const DownloadProgress& progress) {
    emit_builtin_download_progress(app, model_name, progress);
  };
  // Blocks until the transfer has ended; the handle held here keeps the manager alive for that
  // time.
  auto done = download_builtin_model(*manager, model_name, on_progress);
  if (done) {
    // The closing reports carry 0 for the sizes and the speed, so a listener must go by "status"
    // and not read these as measured figures.
    emit_progress(app, json::Object{{"downloaded_mb", 0},
                                    {"model", model_name},
                                    {"progress", 100},
                                    {"speed_mbps", 0},
                                    {"status", "completed"},
                                    {"total_mb", 0}});
    return Ok();
  }
  // A cancelled download is recognised by its error text, so this prefix must stay in step with
  // kDownloadCancelledMessage. The cancel command sends an event of its own, which an "error"
  // event would contradict.
  if (!done.error().starts_with("CANCELLED:")) {
    emit_progress(app, json::Object{{"downloaded_mb", 0},
                                    {"error", done.error()},
                                    {"model", model_name},
                                    {"progress", 0},
                                    {"speed_mbps", 0},
                                    {"status", "error"},
                                    {"total_mb", 0}});
  }
  return done;
}

Status builtin_ai_cancel_download(const framework::AppHandle& app, ModelManagerSlot slot,
                                  const std::string& model_name) {
  auto manager = TRY(existing_manager(slot));
  cancel_builtin_download(*manager, model_name);
  // Sent after cancel_builtin_download has requested the stop and waited, and also when no
  // download of that name was running.
  emit_progress(app, json::Object{{"model", model_name}, {"progress", 0}, {"status", "cancelled"}});
  return Ok();
}

// No event goes out, so the caller learns the result from the returned status alone.
Status builtin_ai_delete_model(ModelManagerSlot slot, const std::string& model_name) {
  auto manager = TRY(existing_manager(slot));
  return delete_builtin_model(*manager, model_name);
}

}  // namespace quorvel::summary_engine
