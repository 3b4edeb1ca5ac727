// The first-run onboarding record, kept under "status" in the store file
// "onboarding-status.json". Only complete_onboarding needs the database; the
// other commands answer before it exists. Logs go to "app_lib::onboarding".
#pragma once

#include <memory>
#include <string>

#include "api/onboarding_records.h"
#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "json/record.h"
#include "json/value.h"

namespace quorvel::onboarding {

inline constexpr const char* kOnboardingStore = "onboarding-status.json";
inline constexpr const char* kOnboardingKey = "status";

// Version "1.0", step 1, not completed, summary "not_downloaded", no model,
// stamped with the current time.
api::OnboardingStatus default_onboarding_status();

// The stored record, else the default; never fails and never writes.
api::OnboardingStatus load_onboarding_status(const framework::AppHandle& app);

// Stores a copy stamped with the current time (the given stamp is ignored).
Status save_onboarding_status(const framework::AppHandle& app, const api::OnboardingStatus& status);

// ---- commands ----

// The stored record (the default when it does not decode), or null when none
// is stored.
Result<json::Prewritten> get_onboarding_status(framework::AppHandle app);
Result<json::Value> save_onboarding_status_cmd(framework::AppHandle app, api::OnboardingStatus status);
Result<json::Value> reset_onboarding_status_cmd(framework::AppHandle app);
// Sets the cloud service as the summary provider, then stores the record as
// complete. `model` is only logged.
Result<json::Value> complete_onboarding(framework::AppHandle app, std::shared_ptr<database::AppState> state,
                                        std::string model);

}  // namespace quorvel::onboarding
