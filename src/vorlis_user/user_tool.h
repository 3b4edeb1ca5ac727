// Requests to the Vorlis service on behalf of the signed-in user, with the
// user token as "Authorization: Bearer". Nothing is cached: each call reads
// the token and the server address afresh and builds its own client.
//
//   auto accounts = call_vorlis_user_tool(app, "list_accounts", json::Object{});
//   auto email = fetch_vorlis_user_email(base, token);   // none on any failure
//
// A refusal changes nothing stored: a 401 keeps the token and leaves the
// device credential's health alone. The token goes only to https, or plain
// http on this machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"
#include "platform/keychain.h"

namespace quorvel::vorlis_user {

// The tool's `result` (null when the reply has none), or the user-facing
// message of the first failure: no token, no server, transport, status.
Result<json::Value> call_vorlis_user_tool(const framework::AppHandle& app, std::string_view tool,
                                          const json::Value& args,
                                          platform::Keychain& keychain = platform::default_keychain());

// The account's address from "/api/auth/me": the top-level `email` when the
// reply has that key, else `user.email`; trimmed; none for anything else.
std::optional<std::string> fetch_vorlis_user_email(std::string_view base_url, std::string_view token,
                                                   std::chrono::milliseconds timeout);

}  // namespace quorvel::vorlis_user
