/*
 * Runs a device-code sign-in in two steps that share the process-wide vorlis_login_state().
 * login_start settles the server address, asks that server for the codes, holds the device code
 * and opens the verification page. login_poll sends the held code and, once it is approved, stores
 * the token and then drops the code. The address is not held with the code: each poll looks it up
 * again through vorlis_base_url, so it must be paired or saved by then.
 */
#include "vorlis_user/login.h"

#include <chrono>
#include <utility>

#include "api/api.h"
#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"
#include "platform/paths.h"
#include "stt_engine/cloud_request.h"
#include "stt_engine/relay_config.h"
#include "vorlis_user/session.h"
#include "vorlis_user/user_tool.h"

namespace quorvel::vorlis_user {
namespace {

using stt_engine::json_post;
using stt_engine::string_member;

constexpr std::string_view kNeedsHttps = "the Vorlis server address must use https";

// Whether a device credential is stored, whatever the store file says: an
// unpair that failed half-way leaves the credential without an address.
Result<bool> device_credential_stored(platform::Keychain& keychain) {
  auto entry = keychain.open(platform::kAppIdentifier, stt_engine::kDeviceTokenAccount);
  if (!entry) return Err("credential storage unavailable: " + entry.error().message());
  auto secret = entry->get_password();
  // A blank secret counts as no credential and does not tie the device to a server.
  if (secret) return !unicode::is_blank(*secret);
  // Only a missing entry proves that there is no credential. Other failures become errors, so
  // given_server never saves a new address while a credential may still exist.
  if (secret.error().kind == platform::KeychainError::kNoEntry) return false;
  return Err("credential storage unavailable: " + secret.error().message());
}

// The server a given address names. While the device is paired it may only
// be the paired server, else the credential would follow it elsewhere.
Result<std::string> given_server(const framework::AppHandle& app, const std::string& given,
                                 platform::Keychain& keychain) {
  if (!stt_engine::server_url_allowed(given)) return Err(std::string(stt_engine::kServerUrlSchemeText));
  auto paired = stt_engine::load_relay_config(app, keychain);  // moves an older credential first
  if (!TRY(device_credential_stored(keychain))) {
    // Saved before any request is made, because login_poll takes no address and finds it through
    // vorlis_base_url.
    save_vorlis_base_url(app, given);
    return given;
  }
  // A pairing that failed to load and one that is absent both give "" here. As a credential is
  // known to exist by now, the next check refuses either case.
  const std::string paired_base = paired && *paired ? (*paired)->base_url : std::string();
  if (paired_base.empty()) {
    return Err("This device holds a Vorlis device credential but no server address. Unpair this device first.");
  }
  // The two texts must match exactly. `given` was already cleaned by login_start, so blanks around
  // it or a trailing "/" make no difference.
  if (paired_base != given) {
    return Errf("This device is paired with {}. Sign in to that server, or unpair this device first.", paired_base);
  }
  return given;
}

Result<json::Value> read_json_body(net::Response& response) {
  auto body = response.read_all();
  // A body that breaks off while being read gets the same wording as one that does not parse.
  if (!body) return Errf("Login response was not valid JSON: {}", body.error().message);
  auto parsed = json::parse(*body);
  if (!parsed) return Errf("Login response was not valid JSON: {}", parsed.error());
  return std::move(*parsed);
}

// Blanks and slashes alone name no server.
bool names_a_server(std::string_view text) {
  std::string rest;
  for (char c : text)
    if (c != '/') rest.push_back(c);
  return !unicode::is_blank(rest);
}

platform::Opener& opener_of(const VorlisUserSettings& settings) {
  // The reference is to the opener itself, not into `settings`, so it does not depend on that
  // copy's lifetime.
  return settings.opener ? *settings.opener : platform::system_opener();
}

}  // namespace

Result<VorlisLoginStart> vorlis_user_login_start(framework::AppHandle app, std::optional<std::string> base_url) {
  return login_start(app, base_url, platform::default_keychain());
}

Result<VorlisLoginStart> login_start(const framework::AppHandle& app, const std::optional<std::string>& base_url,
                                     platform::Keychain& keychain) {
  const VorlisUserSettings settings = vorlis_user_settings(app);
  // No address and a blank one take the same path below: the server already known is used.
  std::string base = base_url ? stt_engine::clean_base_url(*base_url) : std::string();
  if (names_a_server(base)) {
    base = TRY(given_server(app, base, keychain));
  } else {
    base = vorlis_base_url(app, keychain);
    if (base.empty()) {
      return Err(
          "No Vorlis server is set yet. Enter your Vorlis server URL under Settings \u2192 Vorlis, or pair this "
          "device first.");
    }
    // A stored address does not pass through given_server, so it is checked here before anything
    // is sent to it.
    if (!net::credential_url_allowed(base)) return Errf("Could not reach Vorlis at {}: {}", base, kNeedsHttps);
  }

  auto response = net::send(json_post(base + "/api/auth/device/start", json::Object{}, settings.request_timeout));
  if (!response) {
    // A request that could not be formed is reported apart, since the other text would wrongly say
    // that the server was out of reach.
    if (response.error().kind == net::ErrorKind::InvalidRequest) {
      return Errf("HTTP client error: {}", response.error().message);
    }
    return Errf("Could not reach Vorlis at {}: {}", base, response.error().message);
  }
  if (response->status() != 200) return Errf("Could not start login: Vorlis answered HTTP {}.", response->status());
  const json::Value reply = TRY(read_json_body(*response));

  std::string device_code = string_member(reply, "device_code");
  VorlisLoginStart started{.user_code = string_member(reply, "user_code"),
                           .verification_url = string_member(reply, "verification_url")};
  // Polling needs the device code and the user needs the address, so both are required. An empty
  // `user_code` is let through.
  if (started.verification_url.empty() || device_code.empty()) {
    return Errf("Login could not start \u2014 is {} really a Vorlis server?", base);
  }
  // The front end shows it as a link to follow.
  if (!api::opens_as_link(started.verification_url)) {
    return Errf("Login could not start \u2014 {} sent a verification address that is not an http or https link.",
                base);
  }
  // Held only after every check has passed, so a failed start leaves an earlier sign-in's code in
  // place to be polled. It comes before the browser opens, so that a quick approval already finds
  // the code held.
  vorlis_login_state().replace(std::move(device_code));

  if (auto opened = api::open_external_url_with(opener_of(settings), started.verification_url); !opened) {
    log::info(kLogTarget, "vorlis-user: could not open the browser automatically ({}); the UI shows the URL",
              opened.error());
  }
  return started;
}

Result<VorlisLoginPoll> vorlis_user_login_poll(framework::AppHandle app) {
  return login_poll(app, platform::default_keychain());
}

// Sends one request and does not wait or repeat; the caller sets the pace. Every error return
// leaves the device code held, so a later poll can try again with the same code.
Result<VorlisLoginPoll> login_poll(const framework::AppHandle& app, platform::Keychain& keychain) {
  // This is a copy, so no lock is held during the request, and the answer can be matched later to
  // the code that was asked about.
  const std::optional<std::string> device_code = vorlis_login_state().held();
  if (!device_code) return Err("No login in progress. Start connecting your account first.");
  const std::string base = vorlis_base_url(app, keychain);
  if (base.empty()) return Err("No Vorlis server is set. Pair this device with Vorlis first.");
  // Checked before the device code leaves the program, because whoever presents that code can
  // collect the access token.
  if (!net::credential_url_allowed(base)) return Errf("Could not reach Vorlis: {}", kNeedsHttps);

  const VorlisUserSettings settings = vorlis_user_settings(app);
  auto response = net::send(
      json_post(base + "/api/auth/device/poll", json::Object{{"device_code", *device_code}}, settings.request_timeout));
  if (!response) {
    if (response.error().kind == net::ErrorKind::InvalidRequest) {
      return Errf("HTTP client error: {}", response.error().message);
    }
    return Errf("Could not reach Vorlis: {}", response.error().message);
  }
  if (response->status() != 200) return Errf("Login check failed: Vorlis answered HTTP {}.", response->status());
  const json::Value reply = TRY(read_json_body(*response));

  const std::string status = string_member(reply, "status");
  if (status == "denied" || status == "expired") {
    // A new start may have replaced the code during the request. If this poll asked about A and B
    // is held by now, the "denied" for A leaves B pending.
    vorlis_login_state().clear_if_held(*device_code);
    return VorlisLoginPoll{.status = status, .email = std::nullopt};
  }
  // Any status not known here counts as "pending" too, so the caller keeps polling and the code
  // stays held.
  if (status != "approved") return VorlisLoginPoll{.status = "pending", .email = std::nullopt};

  const std::string token = string_member(reply, "access_token");
  if (token.empty()) return Err("Login approved, but Vorlis returned no access token.");
  // The token is stored before the code is dropped. If the keychain fails, TRY returns here with
  // the code still held, and the sign-in is not lost on this side.
  TRY(store_vorlis_user_token(token, keychain));
  vorlis_login_state().clear_if_held(*device_code);
  log::info(kLogTarget, "vorlis-user: account login approved and stored in the OS keychain");
  // The lookup uses the server that issued the token. It comes after the token is stored, so a
  // missing email does not undo the sign-in.
  return VorlisLoginPoll{.status = "approved", .email = fetch_vorlis_user_email(base, token, settings.request_timeout)};
}

}  // namespace quorvel::vorlis_user
