// The replies of the Vorlis account sign-in commands.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace quorvel::vorlis_user {

// The device code that arrives with these values is left out on purpose: login_start keeps it in
// vorlis_login_state().
struct VorlisLoginStart {
  std::string user_code;
  std::string verification_url;
};

struct VorlisLoginPoll {
  std::string status;  // "approved", "denied", "expired" or "pending"
  // Set only with "approved", and null even then when the lookup yields no address.
  std::optional<std::string> email;
};

// The defaults describe a signed-out account. When `storage_error` is set, `logged_in` is false
// only because the token could not be read.
struct VorlisUserStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> storage_error;
};

// The tag carries just the type, so that overload resolution picks the right record. The quoted
// names are the JSON keys: renaming a C++ member alone does not change the reply.
constexpr auto json_record(json::Tag<VorlisLoginStart>) {
  using T = VorlisLoginStart;
  return json::record("VorlisLoginStart", json::field("user_code", &T::user_code),
                      json::field("verification_url", &T::verification_url));
}

constexpr auto json_record(json::Tag<VorlisLoginPoll>) {
  using T = VorlisLoginPoll;
  return json::record("VorlisLoginPoll", json::field("status", &T::status), json::field("email", &T::email));
}

constexpr auto json_record(json::Tag<VorlisUserStatus>) {
  using T = VorlisUserStatus;
  return json::record("VorlisUserStatus", json::field("logged_in", &T::logged_in), json::field("email", &T::email),
                      json::field("storage_error", &T::storage_error));
}

std::string vorlis_login_start_to_json(const VorlisLoginStart& reply);
std::string vorlis_login_poll_to_json(const VorlisLoginPoll& reply);
std::string vorlis_user_status_to_json(const VorlisUserStatus& reply);

}  // namespace quorvel::vorlis_user
