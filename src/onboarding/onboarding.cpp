/*
 * Keeps the onboarding record under one key of a framework store and answers the commands that
 * read, save, reset and complete it. Loading replaces whatever it cannot get with the default,
 * while saving and resetting report their failures. Each helper opens the store anew, and a change
 * counts as done only when the store's save succeeds. Completion writes the summary model
 * configuration to the database first and the record second.
 */
#include "onboarding/onboarding.h"

#include "base/log.h"
#include "database/models.h"
#include "database/repositories/setting.h"
#include "framework/plugins/store.h"

namespace quorvel::onboarding {

namespace {

constexpr std::string_view kOnboardingTarget = "app_lib::onboarding";

std::string now_text() { return database::DateTimeUtc::now().to_rfc3339(); }

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

auto open_onboarding_store(const framework::AppHandle& app) {
  return framework::plugins::open_store(app, kOnboardingStore);
}

// A successful reset leaves no record rather than a default one, so get_onboarding_status answers
// null afterwards.
Status reset_store(const framework::AppHandle& app) {
  auto store = open_onboarding_store(app);
  if (!store) return Errf("Failed to access onboarding store: {}", store.error());
  (*store)->remove(kOnboardingKey);
  if (auto saved = (*store)->save(); !saved) {
    return Errf("Failed to save onboarding store after reset: {}", saved.error());
  }
  return Ok();
}

}  // namespace

api::OnboardingStatus default_onboarding_status() {
  api::OnboardingStatus status;
  status.version = "1.0";
  status.completed = false;
  status.current_step = 1;
  status.model_status.summary = "not_downloaded";
  // The stamp is the time of this call, so two defaults made at different moments differ in it.
  status.last_updated = now_text();
  return status;
}

// A store that does not open, a missing key and a value that does not decode all end in the
// default. The caller cannot tell these from a stored record; only the log does.
api::OnboardingStatus load_onboarding_status(const framework::AppHandle& app) {
  auto store = open_onboarding_store(app);
  if (!store) {
    log::warn(kOnboardingTarget, "Failed to access onboarding store: {}, using defaults", store.error());
    return default_onboarding_status();
  }
  auto value = (*store)->get(kOnboardingKey);
  if (!value) {
    log::info(kOnboardingTarget, "No stored onboarding status found, using defaults");
    return default_onboarding_status();
  }
  auto status = api::onboarding_status_from_value(*value);
  if (!status) {
    log::warn(kOnboardingTarget, "Failed to deserialize onboarding status: {}, using defaults", status.error());
    return default_onboarding_status();
  }
  log::info(kOnboardingTarget, "Loaded onboarding status from store - Step: {}, Completed: {}", status->current_step,
            yes_no(status->completed));
  return std::move(*status);
}

Status save_onboarding_status(const framework::AppHandle& app, const api::OnboardingStatus& status) {
  log::info(kOnboardingTarget, "Saving onboarding status: step={}, completed={}", status.current_step,
            yes_no(status.completed));
  auto store = open_onboarding_store(app);
  if (!store) return Errf("Failed to access onboarding store: {}", store.error());
  // The caller's record is const and keeps its old stamp; only this copy gets the new one.
  api::OnboardingStatus stamped = status;
  stamped.last_updated = now_text();
  (*store)->set(kOnboardingKey, api::onboarding_status_to_value(stamped));
  if (auto saved = (*store)->save(); !saved) {
    return Errf("Failed to save onboarding store to disk: {}", saved.error());
  }
  log::info(kOnboardingTarget, "Successfully persisted onboarding status to disk");
  return Ok();
}

// Written in the record's own key order, not sorted.
Result<json::Prewritten> get_onboarding_status(framework::AppHandle app) {
  api::OnboardingStatus loaded = load_onboarding_status(app);
  // The load above hides a store that does not open and a missing key behind the default. The
  // store is therefore asked again, to answer the first with an error and the second with null. A
  // value that is present but does not decode passes both checks, and the default is returned.
  auto store = open_onboarding_store(app);
  if (!store) return Errf("Failed to access store: {}", store.error());
  if (!(*store)->get(kOnboardingKey)) return json::Prewritten{"null"};
  return json::Prewritten{api::onboarding_status_to_json(loaded)};
}

Result<json::Value> save_onboarding_status_cmd(framework::AppHandle app, api::OnboardingStatus status) {
  // The messages nest, so a store that does not open reads "Failed to save onboarding status:
  // Failed to access onboarding store: ...".
  if (auto saved = save_onboarding_status(app, status); !saved) {
    return Errf("Failed to save onboarding status: {}", saved.error());
  }
  return json::Value();
}

Result<json::Value> reset_onboarding_status_cmd(framework::AppHandle app) {
  log::info(kOnboardingTarget, "Resetting onboarding status");
  if (auto reset = reset_store(app); !reset) return Errf("Failed to reset onboarding status: {}", reset.error());
  log::info(kOnboardingTarget, "Successfully reset onboarding status");
  return json::Value();
}

Result<json::Value> complete_onboarding(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                        std::string model) {
  log::info(kOnboardingTarget, "Completing onboarding (default summary provider: vorlis; model hint '{}' ignored)",
            model);
  // Comes before the record is touched: if the database refuses, onboarding stays as it was. If
  // the record's save fails later, this configuration remains, and a repeated call passes the same
  // values again. `state` must not be null.
  if (auto saved = database::save_model_config(state->db_manager.pool(), "vorlis", "vorlis", "large-v3",
                                               std::nullopt);
      !saved) {
    const std::string cause = saved.error().text();
    log::error(kOnboardingTarget, "Failed to save default (vorlis) summary model config: {}", cause);
    return Errf("Failed to save summary model config: {}", cause);
  }
  log::info(kOnboardingTarget, "Saved default summary provider: vorlis (server-side, no local download)");
  // Starting from the stored record keeps the fields not set below, such as the version. The time
  // stamp is left to save_onboarding_status.
  api::OnboardingStatus status = load_onboarding_status(app);
  status.completed = true;
  status.current_step = 4;
  status.model_status.summary = "cloud";
  status.model_status.selected_summary_model.reset();
  if (auto saved = save_onboarding_status(app, status); !saved) {
    return Errf("Failed to save completed onboarding status: {}", saved.error());
  }
  log::info(kOnboardingTarget, "Onboarding completed successfully (summaries via Vorlis relay)");
  return json::Value();
}

}  // namespace quorvel::onboarding
