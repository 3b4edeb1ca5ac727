// The account commands: which account is signed in, signing it out, and the
// service's account tools (accounts, people, a new device credential), whose
// results pass through unchanged.
//
// `logged_in` means only that a user token is stored; sign-out forgets the
// sign-in in progress and the token here, and revokes nothing at the service.
#pragma once

#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"
#include "vorlis_user/login_records.h"

namespace quorvel::vorlis_user {

// Never fails: a broken credential store is reported in `storage_error`, an
// unreachable service or a refused token as a null `email`.
VorlisUserStatus vorlis_user_status(framework::AppHandle app);
Status vorlis_user_logout();

Result<json::Value> vorlis_list_accounts(framework::AppHandle app);
// The query goes as it came, untrimmed.
Result<json::Value> vorlis_search_people(framework::AppHandle app, std::string query);
// The name trimmed, "My desktop" when blank. Nothing is stored or paired.
Result<json::Value> vorlis_user_create_device_token(framework::AppHandle app, std::string name);

}  // namespace quorvel::vorlis_user
