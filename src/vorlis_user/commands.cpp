/*
 * Answers the account commands. Status and sign-out work on the stored token and the held device
 * code, while the other three pass a tool name and its JSON arguments to call_vorlis_user_tool and
 * return its result as it comes.
 */
#include "vorlis_user/commands.h"

#include <utility>

#include "base/unicode.h"
#include "vorlis_user/session.h"
#include "vorlis_user/user_tool.h"

namespace quorvel::vorlis_user {

VorlisUserStatus vorlis_user_status(framework::AppHandle app) {
  auto token = read_vorlis_user_token();
  if (!token) return {.logged_in = false, .email = std::nullopt, .storage_error = token.error()};
  if (!*token) return {};
  const std::string base = vorlis_base_url(app);
  VorlisUserStatus status{.logged_in = true, .email = std::nullopt, .storage_error = std::nullopt};
  // With no known server no request is made: `logged_in` stays true and the email null.
  if (!base.empty()) status.email = fetch_vorlis_user_email(base, **token, vorlis_user_settings(app).request_timeout);
  return status;
}

Status vorlis_user_logout() {
  // The held code goes first, so a sign-in in progress is dropped even when the keychain then
  // refuses to delete the token.
  clear_vorlis_login_state();
  return delete_vorlis_user_token();
}

Result<json::Value> vorlis_list_accounts(framework::AppHandle app) {
  return call_vorlis_user_tool(app, "list_accounts", json::Object{});
}

Result<json::Value> vorlis_search_people(framework::AppHandle app, std::string query) {
  return call_vorlis_user_tool(app, "search_people", json::Object{{"query", std::move(query)}});
}

Result<json::Value> vorlis_user_create_device_token(framework::AppHandle app, std::string name) {
  std::string trimmed(unicode::trim(name));
  if (trimmed.empty()) trimmed = "My desktop";
  return call_vorlis_user_tool(app, "create_device_token", json::Object{{"name", std::move(trimmed)}});
}

}  // namespace quorvel::vorlis_user
