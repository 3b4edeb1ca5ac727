/*
 * Carries out the pairing commands and the calendar query, turning failures into sentences the
 * user can read. Pairing trades a one-time code for a token and hands it to save_relay_config; the
 * calendar query and the engine status read it back through load_relay_config. The relay health is
 * shared process-wide: pairing and unpairing reset it, and stt_engine_status combines it with the
 * stored pairing.
 */
#include "stt_engine/relay_commands.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"
#include "stt_engine/cloud_request.h"
#include "stt_engine/relay_config.h"

namespace quorvel::stt_engine {
namespace {

constexpr std::string_view kRelayCommandsLogTarget = "app_lib::stt_engine";
// 604800 seconds, added to the current time to give the latest meeting time asked for.
constexpr std::int64_t kCalendarWindowSeconds = 7 * 24 * 60 * 60;

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<VorlisSyncStatus> vorlis_sync_pair(const framework::AppHandle& app, const std::string& base_url_arg,
                                          const std::string& code_arg) {
  const RelaySettings settings = relay_settings(app);
  std::string base_url = clean_base_url(base_url_arg);
  if (base_url.empty()) return Errf("Enter your Vorlis server URL (e.g. {}).", settings.pairing_example_url);
  if (!server_url_allowed(base_url)) return Err(std::string(kServerUrlSchemeText));
  std::string code = trimmed(code_arg);
  if (code.empty()) {
    return Errf("Enter the pairing code from Vorlis (it looks like {}\u2026).", settings.pairing_code_prefix);
  }

  auto reply = net::send(
      json_post(base_url + "/api/pairing/exchange", json::Object{{"code", code}}, settings.pairing_timeout));
  if (!reply) return Errf("Could not reach Vorlis at {}: {}", base_url, reply.error().message);
  // A refused code gets its own text because the user can act on it by making a new one.
  if (reply->status() == 401) {
    return Err(
        "Pairing code not accepted. Codes are single-use and expire after 10 minutes \u2014 mint a fresh one in "
        "Vorlis and try again.");
  }
  // Exactly 200 goes on; another success status, such as 204, is reported as a failure too.
  if (reply->status() != 200) return Errf("Pairing failed: Vorlis answered HTTP {}.", reply->status());

  auto body = reply->read_all();
  if (!body) return Errf("Pairing response was not valid JSON: {}", body.error().message);
  auto parsed = json::parse(*body);
  if (!parsed) return Errf("Pairing response was not valid JSON: {}", parsed.error());

  // Only the token is required. A missing tenant or device name becomes "", and save_relay_config
  // then removes its key instead of storing a blank.
  std::string token = string_member(*parsed, "token");
  std::string tenant = string_member(*parsed, "tenant");
  std::string device_name;
  if (const json::Value* device = parsed->find("device"); device && device->is_object()) {
    device_name = string_member(*device, "name");
  }
  if (token.empty()) {
    return Errf("Pairing response carried no device token \u2014 is {} really a Vorlis server?", base_url);
  }
  // Every later use sends the token as a header, which refuses it then.
  if (!net::valid_header_value(token)) {
    return Errf("Pairing response carried a device token with control characters \u2014 is {} really a Vorlis "
                "server? Nothing was saved.",
                base_url);
  }

  // On failure save_relay_config tries to put the earlier pairing back, so a device that was
  // already paired can normally go on with its old credential. The code just exchanged cannot be
  // used again.
  if (auto saved = save_relay_config(app, base_url, token, tenant, device_name); !saved) {
    return Errf(
        "{} \u2014 nothing was saved. The pairing code was consumed; fix the OS keychain (credential storage) "
        "and pair again with a new code.",
        saved.error());
  }
  // Reset only once the new pairing is stored. A device_unauthorized left over from the old token
  // would otherwise mark the new pairing as needing repair.
  set_relay_health(RelayHealth::ready);
  log::info(kRelayCommandsLogTarget, "vorlis-sync: paired with {} (tenant '{}')", base_url, tenant);
  // Read back from storage instead of assembled from the reply, so the caller sees what was really
  // kept.
  return read_pairing_status(app);
}

Status vorlis_sync_set_relay(const framework::AppHandle& app, const std::string& base_url_arg,
                             const std::string& credential_arg) {
  std::string base_url = clean_base_url(base_url_arg);
  std::string credential = trimmed(credential_arg);
  // Both values are compared after cleaning, so an address of only slashes counts as blank: "/"
  // with a blank credential clears the pairing, while "/" with a credential is refused.
  if (!base_url.empty() && !credential.empty()) {
    if (!server_url_allowed(base_url)) return Err(std::string(kServerUrlSchemeText));
    // The empty tenant and device name remove those keys, so details of an earlier pairing do not
    // stay beside the new credential.
    return save_relay_config(app, base_url, credential, "", "");
  }
  if (base_url.empty() && credential.empty()) return clear_relay_config(app);
  return Err("Provide both base_url and credential, or both empty to clear the pairing.");
}

Status vorlis_sync_unpair(const framework::AppHandle& app) {
  auto cleared = clear_relay_config(app);
  set_relay_health(RelayHealth::ready);
  if (cleared) log::info(kRelayCommandsLogTarget, "vorlis-sync: unpaired");
  return cleared;
}

VorlisSyncStatus vorlis_sync_get_status(const framework::AppHandle& app) { return read_pairing_status(app); }

SttEngineStatus stt_engine_status(const framework::AppHandle& app) {
  // The result has two layers: an error means the pairing could not be read, an empty optional
  // means there is none. The health is looked at only after both are ruled out, since it says
  // nothing useful without a pairing.
  auto config = load_relay_config(app);
  if (!config) {
    return {false, quorvel::format("credential storage unavailable ({}) \u2014 recording still works; pairing and "
                                   "transcription resume once the OS keychain is accessible",
                                   config.error())};
  }
  if (!*config) return {false, "not paired with Vorlis \u2014 recording works; transcription queues until pairing"};
  // There is no default label, so a compiler can warn when a RelayHealth value is added without a
  // text. A degraded session still reports true, because the pairing works and transcription
  // catches up later; ready falls out to the last return.
  switch (relay_health()) {
    case RelayHealth::degraded:
      return {true, "paired; last live session degraded \u2014 transcription queues to catch-up"};
    case RelayHealth::stt_not_provisioned:
      return {false,
              "paired, but transcription isn't configured on your Vorlis server yet \u2014 recordings stay on this "
              "device and transcribe once it's enabled"};
    case RelayHealth::device_unauthorized:
      return {false,
              "paired, but Vorlis no longer accepts this device's credential (it may have been revoked) \u2014 "
              "disconnect and pair again with a new code"};
    case RelayHealth::ready:
      break;
  }
  return {true, "ready \u2014 managed transcription via Vorlis"};
}

Result<json::Value> vorlis_sync_list_meetings(const framework::AppHandle& app) {
  auto config = load_relay_config(app);
  if (!config) return Errf("credential storage unavailable: {}", config.error());
  if (!*config) return Err("not paired with Vorlis");
  // The two dereferences unwrap the Result and then the optional. The reference points into
  // `config`, which must therefore live until the last use of `relay`.
  const RelayConfig& relay = **config;
  // A stored address may predate the transport rule; the credential must
  // not go out in the clear.
  if (!net::credential_url_allowed(relay.base_url)) {
    return Err("Vorlis unreachable: the stored server address is neither https:// nor http:// to this computer");
  }

  // Only the upper end and the limit of 100 go into the arguments; no start time is sent.
  std::string until = time::format_utc_whole_seconds(unix_seconds_now() + kCalendarWindowSeconds);
  auto request = json_post(relay.base_url + "/api/tools/list_gcal_meetings",
                           json::Object{{"args", json::Object{{"limit", 100}, {"until", until}}}},
                           relay_settings(app).calendar_timeout);
  // The credential is added here, after the address test above has passed, because json_post sets
  // no credential header itself.
  request.headers.push_back({"x-vorlis-key", relay.credential});
  auto reply = net::send(request);
  if (!reply) return Errf("Vorlis unreachable: {}", net::failure_cause(reply.error(), request.timeout));
  // The 401 and 403 cases change only the returned text. The relay health stays as it was, so
  // stt_engine_status does not react to a refusal seen here.
  switch (reply->status()) {
    case 200:
      break;
    case 403:
      return Err("this device is not allowed to read calendar meetings");
    case 401:
      return Err("device token rejected (revoked?) \u2014 re-pair with Vorlis");
    default:
      return Errf("Vorlis answered HTTP {}", reply->status());
  }
  auto body = reply->read_all();
  if (!body) return Errf("bad response from Vorlis: {}", net::failure_cause(body.error(), request.timeout));
  auto parsed = json::parse(*body);
  if (!parsed) return Errf("bad response from Vorlis: {}", parsed.error());
  // Returned as a copy, since the pointer leads into `parsed`, which ends with this call. An
  // explicit null result and a missing one look the same to the caller.
  if (const json::Value* result = parsed->find("result")) return *result;
  // GCC 12 under the sanitizers at -O2 takes the moves of a json::Value
  // variant for reads of an uninitialised string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  return json::Value();
#pragma GCC diagnostic pop
}

}  // namespace quorvel::stt_engine
