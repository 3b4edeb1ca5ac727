// Progress of the first-run onboarding ("onboarding-status.json", entry
// "status"; the onboarding commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::api {

namespace onboarding {
// The summary model chosen during onboarding; not the built-in engine's
// model state, which has the same name.
struct ModelStatus {
  std::string summary;
  std::optional<std::string> selected_summary_model;  // left out when absent

  bool operator==(const ModelStatus&) const = default;
};

constexpr auto json_record(json::Tag<ModelStatus>) {
  return json::record(
      "ModelStatus", json::field("summary", &ModelStatus::summary),
      json::defaulted("selected_summary_model", &ModelStatus::selected_summary_model).skip_if_none());
}
}  // namespace onboarding

struct OnboardingStatus {
  std::string version;
  bool completed = false;
  std::uint8_t current_step = 0;
  onboarding::ModelStatus model_status;
  std::string last_updated;  // RFC 3339

  bool operator==(const OnboardingStatus&) const = default;
};

constexpr auto json_record(json::Tag<OnboardingStatus>) {
  using T = OnboardingStatus;
  return json::record("OnboardingStatus", json::field("version", &T::version),
                      json::field("completed", &T::completed), json::field("current_step", &T::current_step),
                      json::field("model_status", &T::model_status),
                      json::field("last_updated", &T::last_updated));
}

Result<OnboardingStatus> onboarding_status_from_value(const json::Value& value);
Result<onboarding::ModelStatus> onboarding_model_status_from_value(const json::Value& value);
json::Value onboarding_status_to_value(const OnboardingStatus& status);
std::string onboarding_status_to_json(const OnboardingStatus& status);

}  // namespace quorvel::api
