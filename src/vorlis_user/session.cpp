/*
 * Keeps what a sign-in needs between calls, each part in its own place: the token in the keychain,
 * the device code in one mutex-guarded object, the server address in the store file. The token
 * functions open the keychain entry anew on each call and tell a missing entry from a failing
 * store.
 */
#include "vorlis_user/session.h"

#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/store.h"
#include "platform/paths.h"
#include "stt_engine/relay_config.h"

namespace quorvel::vorlis_user {
namespace {

using platform::KeychainError;

platform::KeychainResult<platform::KeychainEntry> open_entry(platform::Keychain& keychain) {
  return keychain.open(platform::kAppIdentifier, kUserTokenAccount);
}

std::string unavailable(const KeychainError& error) { return "credential storage unavailable: " + error.message(); }

}  // namespace

VorlisUserSettings vorlis_user_settings(const framework::AppHandle& app) {
  // Returned as a copy, so a request under way keeps the limit it started with.
  if (auto managed = app.try_state<VorlisUserSettings>()) return *managed;
  return {};
}

Result<std::optional<std::string>> read_vorlis_user_token(platform::Keychain& keychain) {
  auto entry = open_entry(keychain);
  if (!entry) return Err(unavailable(entry.error()));
  auto secret = entry->get_password();
  if (!secret) {
    // A missing entry is the normal signed-out state, so it is a success without a value. Other
    // failures stay errors, which lets the status command report them.
    if (secret.error().kind == KeychainError::kNoEntry) return std::optional<std::string>{};
    return Err(unavailable(secret.error()));
  }
  std::string token(unicode::trim(*secret));
  // A blank secret reads as signed out, so callers never get an empty token.
  if (token.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(token));
}

Status store_vorlis_user_token(std::string_view token, platform::Keychain& keychain) {
  auto entry = open_entry(keychain);
  if (!entry) return Err(unavailable(entry.error()));
  if (auto written = entry->set_password(token); !written) return Err(unavailable(written.error()));
  return Ok();
}

Status delete_vorlis_user_token(platform::Keychain& keychain) {
  auto entry = open_entry(keychain);
  if (!entry) return Err(unavailable(entry.error()));
  auto removed = entry->delete_credential();
  // An entry that is already gone is no failure, so signing out twice succeeds.
  if (!removed && removed.error().kind != KeychainError::kNoEntry) {
    return Err("could not remove the stored login: " + removed.error().message());
  }
  return Ok();
}

void VorlisLoginState::replace(std::string device_code) {
  std::lock_guard lock(mutex_);
  device_code_ = std::move(device_code);
}

std::optional<std::string> VorlisLoginState::held() const {
  std::lock_guard lock(mutex_);
  return device_code_;
}

void VorlisLoginState::clear() {
  std::lock_guard lock(mutex_);
  device_code_.reset();
}

void VorlisLoginState::clear_if_held(std::string_view device_code) {
  std::lock_guard lock(mutex_);
  // Comparing and clearing share one lock, so replace() cannot slip in between. With no code held
  // the comparison is false and nothing happens.
  if (device_code_ == device_code) device_code_.reset();
}

VorlisLoginState& vorlis_login_state() {
  // Built on the first call; the language makes that happen once even when threads race to it.
  static VorlisLoginState state;
  return state;
}

void clear_vorlis_login_state() { vorlis_login_state().clear(); }

std::string vorlis_base_url(const framework::AppHandle& app, platform::Keychain& keychain) {
  // The pairing first, so its one-time move of an older credential happens here too.
  if (auto paired = stt_engine::load_relay_config(app, keychain); paired && *paired) return (*paired)->base_url;
  // Reached when the device is not paired and also when its pairing could not be loaded.
  auto store = framework::plugins::open_store(app, stt_engine::kRelayStoreFile);
  if (!store) return {};
  return stt_engine::clean_base_url(stt_engine::store_get_string(**store, stt_engine::kRelayBaseUrlKey));
}

void save_vorlis_base_url(const framework::AppHandle& app, std::string_view base_url) {
  // The sign-in goes on with the address it was given; only a later one
  // would start from the address stored before.
  auto saved = [&]() -> Status {
    // TRY returns from the lambda, not from the void function around it, so a failed open and a
    // failed save both end in the one warning below.
    auto store = TRY(framework::plugins::open_store(app, stt_engine::kRelayStoreFile));
    store->set(stt_engine::kRelayBaseUrlKey, json::Value(std::string(base_url)));
    return store->save();
  }();
  if (!saved) log::warn(kLogTarget, "Could not store the Vorlis server address {}: {}", base_url, saved.error());
}

}  // namespace quorvel::vorlis_user
