/*
 * Sends requests to the Vorlis server under the user's bearer token and turns each reply into a
 * value or a failure the caller can handle. The tool path first needs a stored token, then a
 * server address, hands both to the sync module's sender and rewords the refusals a user can act
 * on. The email path builds its own GET and folds every failure into none. The two paths share no
 * state.
 */
#include "vorlis_user/user_tool.h"

#include "base/unicode.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"
#include "vorlis_sync/tool_call.h"
#include "vorlis_user/session.h"

namespace quorvel::vorlis_user {

Result<json::Value> call_vorlis_user_tool(const framework::AppHandle& app, std::string_view tool,
                                          const json::Value& args, platform::Keychain& keychain) {
  auto token = TRY(read_vorlis_user_token(keychain));
  // TRY has already passed on a failed keychain read, so an empty optional here means the read
  // worked and gave no token.
  if (!token) return Err("Not connected to a Vorlis account. Connect your account in Settings \u2192 Vorlis.");
  const std::string base = vorlis_base_url(app, keychain);
  if (base.empty()) return Err("No Vorlis server is set. Pair this device with Vorlis first.");

  using vorlis_sync::VorlisToolError;
  const vorlis_sync::ToolCallOptions options{.timeout = vorlis_user_settings(app).request_timeout};
  auto result = vorlis_sync::send_tool_call(base, tool, args, {"Authorization", "Bearer " + *token}, options);
  if (result) return std::move(*result);
  // Forbidden and Unauthorized get fixed wording that tells the user what to do; the other kinds
  // keep the error's own text.
  switch (result.error().kind) {
    case VorlisToolError::Kind::Forbidden:
      return Err("Your account is not allowed to read this from Vorlis.");
    case VorlisToolError::Kind::Unauthorized:
      return Err("Your Vorlis session has expired \u2014 connect your account again (Settings \u2192 Vorlis).");
    case VorlisToolError::Kind::HttpStatus:
    case VorlisToolError::Kind::Other:
      break;
  }
  return Err(result.error().display());
}

std::optional<std::string> fetch_vorlis_user_email(std::string_view base_url, std::string_view token,
                                                   std::chrono::milliseconds timeout) {
  // This check comes before the request is built, so for a refused address the token is not even
  // copied into a header.
  if (!net::credential_url_allowed(base_url)) return std::nullopt;
  net::Request request{.method = "GET",
                       .url = std::string(base_url) + "/api/auth/me",
                       .headers = {{"Authorization", "Bearer " + std::string(token)}},
                       .timeout = timeout};
  auto response = net::send(request);
  if (!response || response->status() != 200) return std::nullopt;
  auto body = response->read_all();
  if (!body) return std::nullopt;
  auto reply = json::parse(*body);
  if (!reply || !reply->is_object()) return std::nullopt;

  const json::Value* email = reply->find("email");
  // The fallback depends on the key being absent, not on its value: a non-string top-level email
  // yields none even beside a usable user.email.
  if (!email) {
    const json::Value* user = reply->find("user");
    if (user && user->is_object()) email = user->find("email");
  }
  if (!email || !email->is_string()) return std::nullopt;
  std::string address(unicode::trim(email->as_string()));
  if (address.empty()) return std::nullopt;
  return address;
}

}  // namespace quorvel::vorlis_user
