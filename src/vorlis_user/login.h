// Signing a Vorlis account in by a device code that the user confirms in the
// browser.
//
//   auto started = TRY(vorlis_user_login_start(app, "https://vorlis.example"));
//   // the front end shows started.user_code, then polls until a final answer
//   auto poll = TRY(vorlis_user_login_poll(app));   // "pending", "approved", ...
//
// The device code stays inside the program: it is held in memory and sent
// only in the poll request. An approval stores the service's access token as
// the user token. A server address given here is stored for the pairing
// too, so only while this device holds no device credential.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "platform/keychain.h"
#include "vorlis_user/login_records.h"

namespace quorvel::vorlis_user {

// Asks the service for a device code and opens the verification page (http
// or https only; a page that cannot be opened is logged, not an error).
Result<VorlisLoginStart> vorlis_user_login_start(framework::AppHandle app, std::optional<std::string> base_url);
Result<VorlisLoginStart> login_start(const framework::AppHandle& app, const std::optional<std::string>& base_url,
                                     platform::Keychain& keychain);

// Asks once whether the held device code was approved. Only the final
// answer to the code still held ends the sign-in.
Result<VorlisLoginPoll> vorlis_user_login_poll(framework::AppHandle app);
Result<VorlisLoginPoll> login_poll(const framework::AppHandle& app, platform::Keychain& keychain);

}  // namespace quorvel::vorlis_user
