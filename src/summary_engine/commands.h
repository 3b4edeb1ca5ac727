// The built-in AI commands that ask about the models, how they find the one
// model manager of the process, and its start-up task.
//
// The manager lives in ModelManagerState, a slot behind a mutex that is held
// only to test, copy or store the handle. The first manager stored stays:
// a creation that finds the slot filled drops its own manager and uses the
// stored one, so a download running on it can still be cancelled.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/record.h"
#include "summary_engine/client.h"
#include "summary_engine/download.h"
#include "summary_engine/model_manager.h"

namespace quorvel::summary_engine {

// The mutex and the handle of ModelManagerState.
struct ModelManagerSlot {
  std::mutex& mutex;
  std::shared_ptr<ModelManager>& manager;
};

// A reply already written as JSON text by the model records' own writers
// (they keep the key order and refuse a path that is not UTF-8).
struct ModelJsonReply {
  std::string text;
};

// app_data_dir/models/summary, or the framework's error text.
Result<std::filesystem::path> builtin_models_folder(const framework::AppHandle& app);

// Creates and starts a manager for the application's models folder and
// stores it, unless the slot holds one already; fails with the cause.
Status init_model_manager_lazily(const framework::AppHandle& app, ModelManagerSlot slot);
// A copy of the stored handle, creating the manager on first use; fails with
// "Failed to initialize model manager: {}" or "Model manager not initialized".
Result<std::shared_ptr<ModelManager>> ensure_model_manager(const framework::AppHandle& app, ModelManagerSlot slot);

// The background start-up task of the setup step.
void init_model_manager_at_startup(const framework::AppHandle& app, ModelManagerSlot slot);

Result<ModelJsonReply> builtin_ai_list_models(const framework::AppHandle& app, ModelManagerSlot slot);
// The entry as an object, or null for a name the table does not hold.
Result<ModelJsonReply> builtin_ai_get_model_info(const framework::AppHandle& app, ModelManagerSlot slot,
                                                 const std::string& model_name);
// Scans first only when `refresh` is true.
Result<bool> builtin_ai_is_model_ready(const framework::AppHandle& app, ModelManagerSlot slot,
                                       const std::string& model_name, std::optional<bool> refresh);
// Scans, then answers the best available model, or null.
Result<std::optional<std::string>> builtin_ai_get_available_summary_model(const framework::AppHandle& app,
                                                                          ModelManagerSlot slot);
std::string builtin_ai_get_recommended_model();

// Emits one "builtin-ai-download-progress" report of a running download.
void emit_builtin_download_progress(const framework::AppHandle& app, const std::string& model_name,
                                    const DownloadProgress& progress);
// Downloads in the command's own task; emits "completed" or (unless
// cancelled) "error" when it ends.
Status builtin_ai_download_model(const framework::AppHandle& app, ModelManagerSlot slot,
                                 const std::string& model_name);
// Neither creates a manager: without one both fail "Model manager not
// initialized".
Status builtin_ai_cancel_download(const framework::AppHandle& app, ModelManagerSlot slot,
                                  const std::string& model_name);
Status builtin_ai_delete_model(ModelManagerSlot slot, const std::string& model_name);

}  // namespace quorvel::summary_engine

namespace quorvel::json {

template <>
inline std::string to_text<summary_engine::ModelJsonReply>(const summary_engine::ModelJsonReply& reply) {
  return reply.text;
}

}  // namespace quorvel::json
