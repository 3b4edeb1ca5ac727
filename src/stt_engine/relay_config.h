// The device's pairing with the cloud service, and what every cloud caller
// reads before it contacts the service.
//
//   auto config = TRY(load_relay_config(app));   // error: keychain or store
//   if (!config) return ...;                     // not paired: send nothing
//   request.headers.push_back({"x-vorlis-key", config->credential});
//   ...
//   if (status == 401 && is_device_token(config->credential, relay_settings(app).device_token_prefix))
//     set_relay_health(RelayHealth::device_unauthorized);
//
// The names (base URL, tenant, device name) live in the store file
// "vorlis-sync.json"; the credential lives only in the credential store
// (service "ai.vindrel.quorvel", account "device_token") and is read from it
// on every call. Nothing here puts the credential into a log line, an error
// text or the store file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "platform/keychain.h"
#include "platform/store.h"
#include "stt_engine/status_replies.h"

namespace quorvel::stt_engine {

// The text without white space around it (Unicode white space).
std::string trimmed(std::string_view text);

inline constexpr std::string_view kRelayStoreFile = "vorlis-sync.json";
inline constexpr std::string_view kDeviceTokenAccount = "device_token";
// The prefix the service gives its device tokens.
inline constexpr std::string_view kDeviceTokenPrefix = "vdvt_";

// Store keys of "vorlis-sync.json".
inline constexpr std::string_view kRelayBaseUrlKey = "relay_base_url";
inline constexpr std::string_view kTenantKey = "tenant";
inline constexpr std::string_view kDeviceNameKey = "device_name";
inline constexpr std::string_view kLegacyCredentialKey = "device_credential";

// Limits and service constants of the pairing and cloud calls. An app may
// manage its own value (tests shorten the limits); else these defaults hold.
struct RelaySettings {
  std::string pairing_example_url = "http://localhost:4173";
  // The prefix the service gives its one-time pairing codes.
  std::string pairing_code_prefix = "vpcd_";
  std::string device_token_prefix = std::string(kDeviceTokenPrefix);
  // Whole exchanges, from connecting until the reply's body has been read.
  std::chrono::milliseconds pairing_timeout{15000};
  std::chrono::milliseconds calendar_timeout{20000};
};

RelaySettings relay_settings(const framework::AppHandle& app);

// A paired device: both fields are trimmed and never empty; the base URL has
// no trailing "/".
struct RelayConfig {
  std::string base_url;
  std::string credential;
  bool operator==(const RelayConfig&) const = default;
};

// The last known state of the credential and of the service's
// transcription; process-wide, `ready` at start, never stored.
enum class RelayHealth : std::uint8_t {
  ready = 0,
  degraded = 1,             // the last live session ended with another error
  stt_not_provisioned = 2,  // no transcription for this tenant
  device_unauthorized = 3,  // the service refused the credential
};

// Relaxed: the last writer wins and readers need only the latest value.
RelayHealth relay_health();
void set_relay_health(RelayHealth health);

// The form of a device token: at least five bytes, beginning with the
// service's prefix. Only such a credential is marked unauthorized on a 401.
bool is_device_token(std::string_view credential, std::string_view prefix = kDeviceTokenPrefix);

// A server address as the user typed it, trimmed of Unicode white space and
// then of every trailing "/".
std::string clean_base_url(std::string_view given);

// An address the credentials may be sent to: "https://", or "http://" to a
// loopback host, the scheme written in lower case. Others are refused with
// kServerUrlSchemeText.
bool server_url_allowed(std::string_view url);
inline constexpr std::string_view kServerUrlSchemeText = "The Vorlis server URL must start with http:// or https://.";

// The key's value trimmed of Unicode white space when it is a string; ""
// when it is absent or of another JSON type.
std::string store_get_string(const platform::Store& store, std::string_view key);

// The pairing; none while not paired (no base URL or no credential); an
// error when the store or the credential store cannot be reached. Moves a
// plaintext credential of older versions into the credential store once.
Result<std::optional<RelayConfig>> load_relay_config(const framework::AppHandle& app,
                                                     platform::Keychain& keychain = platform::default_keychain());

// Stores a pairing (texts already trimmed; empty tenant or device name
// removes its key). All or nothing: when the store cannot be opened or saved
// after the credential was written, the previous credential and the store's
// keys are put back.
Status save_relay_config(const framework::AppHandle& app, std::string_view base_url, std::string_view credential,
                         std::string_view tenant, std::string_view device_name,
                         platform::Keychain& keychain = platform::default_keychain());

// Forgets the pairing: the store keys first, then the credential.
// `tombstone_cursor` stays.
Status clear_relay_config(const framework::AppHandle& app, platform::Keychain& keychain = platform::default_keychain());

// The pairing as the front end shows it; never fails.
VorlisSyncStatus read_pairing_status(const framework::AppHandle& app,
                                     platform::Keychain& keychain = platform::default_keychain());

}  // namespace quorvel::stt_engine
