/*
 * Converts the onboarding progress records to and from JSON; each function hands its argument to
 * the generic json layer, which works from the field tables declared beside the structs.
 */
#include "api/onboarding_records.h"

namespace quorvel::api {

Result<OnboardingStatus> onboarding_status_from_value(const json::Value& value) {
  return json::from_value<OnboardingStatus>(value);
}

Result<onboarding::ModelStatus> onboarding_model_status_from_value(const json::Value& value) {
  return json::from_value<onboarding::ModelStatus>(value);
}

json::Value onboarding_status_to_value(const OnboardingStatus& status) { return json::to_value(status); }

std::string onboarding_status_to_json(const OnboardingStatus& status) { return json::to_text(status); }

}  // namespace quorvel::api
