/*
 * Keeps a pairing in two places: the address, tenant and device name in a settings store, the
 * credential in the OS keychain. No transaction spans the two, so the order of writes matters.
 * Saving writes the keychain first and tries to put both back if the store fails; clearing empties
 * the store first, so a keychain failure still leaves the device unpaired. Loading needs both
 * halves and first moves a credential found under the legacy key. The relay health is separate,
 * held only in memory.
 */
#include "stt_engine/relay_config.h"

#include <array>
#include <atomic>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/store.h"
#include "net/url_policy.h"
#include "platform/paths.h"

namespace quorvel::stt_engine {
namespace {

constexpr std::string_view kRelayConfigLogTarget = "app_lib::stt_engine";

// Holds a RelayHealth as its number. Relaxed order is enough for the load and store below, because
// no other data is published through it.
std::atomic<std::uint8_t> g_relay_health{0};

using platform::KeychainError;

// The one place that names the keychain entry, so migrating, loading, saving and clearing all
// address the same one.
platform::KeychainResult<platform::KeychainEntry> open_entry(platform::Keychain& keychain) {
  return keychain.open(platform::kAppIdentifier, kDeviceTokenAccount);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Moves a credential that older versions kept in the store file into the
// credential store, once. An error leaves the legacy key for the next call.
Status migrate_legacy_credential(platform::Store& store, const std::string& legacy, platform::Keychain& keychain) {
  auto entry = open_entry(keychain);
  if (!entry) return Err(entry.error().message());
  auto current = entry->get_password();
  // A blank entry counts as no credential, so the legacy value replaces it; a non-blank one is
  // kept and the legacy value is dropped.
  bool keychain_wins = current && !unicode::is_blank(*current);
  // Only a missing entry may be treated as empty. Another error could hide a newer credential,
  // which the write below would then overwrite with the legacy one.
  if (!current && current.error().kind != KeychainError::kNoEntry) return Err(current.error().message());
  if (!keychain_wins) {
    auto written = entry->set_password(legacy);
    if (!written) return Err(written.error().message());
  }
  // Reached only when the keychain holds a credential. Removing the key earlier could lose the
  // only copy if set_password failed.
  store.remove(kLegacyCredentialKey);
  // A failed save is logged but not returned, because the credential is already in the keychain.
  // If the legacy key is read from disk again, a later load finds the keychain filled and just
  // removes the key.
  auto saved = store.save();
  if (keychain_wins) {
    if (saved) {
      log::info(kRelayConfigLogTarget,
                "vorlis-sync: removed stale legacy plaintext credential (keychain is canonical)");
    } else {
      log::warn(kRelayConfigLogTarget, "vorlis-sync: failed to persist legacy-credential removal: {}", saved.error());
    }
  } else if (saved) {
    log::info(kRelayConfigLogTarget,
              "vorlis-sync: migrated legacy plaintext device credential into the OS keychain (one-time)");
  } else {
    log::warn(kRelayConfigLogTarget, "vorlis-sync: credential migrated to OS keychain but store save failed: {}",
              saved.error());
  }
  return Ok();
}

// The store keys save_relay_config writes, as they were before it.
constexpr std::array kPairingKeys = {kRelayBaseUrlKey, kTenantKey, kDeviceNameKey, kLegacyCredentialKey};
using KeySnapshot = std::array<std::optional<json::Value>, kPairingKeys.size()>;

// An empty slot records that the key was absent, which restore_keys needs to tell "remove it" from
// "set it back".
KeySnapshot snapshot_keys(const platform::Store& store) {
  KeySnapshot snapshot;
  for (std::size_t i = 0; i < kPairingKeys.size(); ++i) snapshot[i] = store.get(kPairingKeys[i]);
  return snapshot;
}

// Takes the snapshot by value because its values are moved out; it serves for one restore.
void restore_keys(platform::Store& store, KeySnapshot snapshot) {
  for (std::size_t i = 0; i < kPairingKeys.size(); ++i) {
    if (snapshot[i]) {
      store.set(kPairingKeys[i], std::move(*snapshot[i]));
    } else {
      store.remove(kPairingKeys[i]);
    }
  }
}

// Puts the credential store back as it was before a failed save.
void restore_credential(const platform::KeychainEntry& entry, const std::optional<std::string>& previous) {
  auto restored = previous ? entry.set_password(*previous) : entry.delete_credential();
  // With no previous credential the entry is deleted, and finding none is then the wanted result.
  // Other errors are only logged, as the caller is already returning the failure that led here.
  if (!restored && restored.error().kind != KeychainError::kNoEntry) {
    log::error(kRelayConfigLogTarget, "vorlis-sync: could not restore the previous device credential: {}",
               restored.error().message());
  }
}

// Removing on empty keeps an earlier pairing's tenant or device name from surviving into a new
// pairing that has none.
void set_or_remove(platform::Store& store, std::string_view key, std::string_view value) {
  if (value.empty()) {
    store.remove(key);
  } else {
    store.set(key, value);
  }
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

RelaySettings relay_settings(const framework::AppHandle& app) {
  if (auto managed = app.try_state<RelaySettings>()) return *managed;
  return {};
}

RelayHealth relay_health() { return static_cast<RelayHealth>(g_relay_health.load(std::memory_order_relaxed)); }

void set_relay_health(RelayHealth health) {
  g_relay_health.store(static_cast<std::uint8_t>(health), std::memory_order_relaxed);
}

std::string clean_base_url(std::string_view given) { return without_trailing_slashes(trimmed(given)); }

bool server_url_allowed(std::string_view url) {
  return (url.starts_with("http://") || url.starts_with("https://")) && net::credential_url_allowed(url);
}

// An empty prefix is refused explicitly, since every string starts with it. The minimum of 5
// characters includes the prefix.
bool is_device_token(std::string_view credential, std::string_view prefix) {
  return credential.size() >= 5 && !prefix.empty() && credential.starts_with(prefix);
}

// An absent key, a value of another type and a blank string all give "", so callers test only for
// empty.
std::string store_get_string(const platform::Store& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->is_string()) return {};
  return trimmed(value->as_string());
}

Result<std::optional<RelayConfig>> load_relay_config(const framework::AppHandle& app, platform::Keychain& keychain) {
  auto store = framework::plugins::open_store(app, kRelayStoreFile);
  if (!store) return Errf("settings store: {}", store.error());
  std::string base_url = without_trailing_slashes(store_get_string(**store, kRelayBaseUrlKey));

  std::string legacy = store_get_string(**store, kLegacyCredentialKey);
  // Runs before the keychain is read, so a credential moved here is found by this same call. An
  // error ends the load, leaving the legacy key for another try.
  if (!legacy.empty()) TRY(migrate_legacy_credential(**store, legacy, keychain));

  auto entry = open_entry(keychain);
  if (!entry) return Err(entry.error().message());
  auto secret = entry->get_password();
  if (!secret) {
    // No entry means "not paired" and is a success; other keychain errors are passed on, so
    // callers can tell an unpaired device from a locked or unreachable keychain.
    if (secret.error().kind == KeychainError::kNoEntry) return std::optional<RelayConfig>{};
    return Err(secret.error().message());
  }
  std::string credential = trimmed(*secret);
  // Half a pairing counts as none: a credential without an address, or an address without a
  // credential, gives the empty optional.
  if (credential.empty() || base_url.empty()) return std::optional<RelayConfig>{};
  return std::optional<RelayConfig>(RelayConfig{std::move(base_url), std::move(credential)});
}

Status save_relay_config(const framework::AppHandle& app, std::string_view base_url, std::string_view credential,
                         std::string_view tenant, std::string_view device_name, platform::Keychain& keychain) {
  auto entry = open_entry(keychain);
  if (!entry) return Errf("credential storage unavailable: {}", entry.error().message());
  // What to put back if the store fails; a credential store that cannot say
  // what it holds is not written at all.
  std::optional<std::string> previous;
  if (auto current = entry->get_password()) {
    previous = std::move(*current);
  } else if (current.error().kind != KeychainError::kNoEntry) {
    return Errf("credential storage unavailable: {}", current.error().message());
  }
  // Written before the store is opened, so a keychain that refuses the credential leaves the
  // settings as they were.
  if (auto written = entry->set_password(credential); !written) {
    return Errf("credential storage unavailable: {}", written.error().message());
  }

  auto store = framework::plugins::open_store(app, kRelayStoreFile);
  if (!store) {
    restore_credential(*entry, previous);
    return Err(store.error());
  }
  // Taken before the first change, because the edits below alter the open store even if save then
  // fails.
  KeySnapshot before = snapshot_keys(**store);
  (*store)->set(kRelayBaseUrlKey, base_url);
  set_or_remove(**store, kTenantKey, tenant);
  set_or_remove(**store, kDeviceNameKey, device_name);
  (*store)->remove(kLegacyCredentialKey);
  // Both halves go back together; restoring only one would pair the old address with the new
  // credential or the reverse.
  if (auto saved = (*store)->save(); !saved) {
    restore_keys(**store, std::move(before));
    restore_credential(*entry, previous);
    return Err(saved.error());
  }
  return Ok();
}

Status clear_relay_config(const framework::AppHandle& app, platform::Keychain& keychain) {
  auto store = TRY(framework::plugins::open_store(app, kRelayStoreFile));
  for (std::string_view key : kPairingKeys) store->remove(key);
  // If the save fails, the function returns here and the keychain is not touched.
  TRY(store->save());

  // From here on the address is gone from the store, so load_relay_config reports no pairing even
  // if the token stays behind. That is why both error texts begin with "unpaired locally".
  auto unreachable = [](const KeychainError& error) {
    return Errf("unpaired locally, but the OS keychain was not reachable to remove the token: {}", error.message());
  };
  auto entry = open_entry(keychain);
  if (!entry) return unreachable(entry.error());
  // Opening only checks the names; an unreachable store shows at the delete.
  auto removed = entry->delete_credential();
  if (!removed && removed.error().kind == KeychainError::kNoStorageAccess) return unreachable(removed.error());
  // A missing entry is fine, so clearing a device that is not paired succeeds.
  if (!removed && removed.error().kind != KeychainError::kNoEntry) {
    return Errf("unpaired locally, but the OS keychain entry could not be removed: {}", removed.error().message());
  }
  return Ok();
}

VorlisSyncStatus read_pairing_status(const framework::AppHandle& app, platform::Keychain& keychain) {
  VorlisSyncStatus status;
  if (auto store = framework::plugins::open_store(app, kRelayStoreFile)) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      std::string value = store_get_string(**store, key);
      if (value.empty()) return std::nullopt;
      return value;
    };
    status.base_url = text(kRelayBaseUrlKey);
    status.tenant = text(kTenantKey);
    status.device_name = text(kDeviceNameKey);
  } else {
    // The status is never an error: the log names what could not be read.
    log::warn(kRelayConfigLogTarget, "vorlis-sync: cannot read the pairing: {}", store.error());
  }
  // This can write as well as read, since loading migrates a legacy credential. An error counts as
  // not paired, so the address and tenant may be filled in while `paired` is false, for example
  // when the keychain cannot be read.
  auto config = load_relay_config(app, keychain);
  status.paired = config && config->has_value();
  // Comes from the in-memory health alone, independent of `paired`, and so is lost when the
  // program restarts.
  status.needs_repair = relay_health() == RelayHealth::device_unauthorized;
  return status;
}

}  // namespace quorvel::stt_engine
