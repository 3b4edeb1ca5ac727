/*
 * Stores secrets under a service and account pair, behind one interface with two backends: a map
 * in memory and the desktop's Secret Service through libsecret. Keychain::open checks the two
 * names and hands back an entry, which forwards its reads, writes and deletes to the virtual calls
 * of the store it came from. Both backends hold their own mutex for the whole of a call, and their
 * get and remove report a missing entry as kNoEntry. default_keychain picks the backend on its
 * first call and keeps that choice.
 */
#include "platform/keychain.h"

#include <cstdlib>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/unicode.h"
#include "platform/glib_library.h"

namespace quorvel::platform {

std::string KeychainError::message() const {
  switch (kind) {
    case kPlatformFailure:
      return quorvel::format("Platform secure storage failure: {}", detail);
    case kNoStorageAccess:
      return quorvel::format("Couldn't access platform secure storage: {}", detail);
    case kNoEntry:
      return "No matching entry found in secure storage";
    case kBadEncoding:
      return "Data is not UTF-8 encoded";
    case kInvalid: {
      // Splits at the first ": " only, so "service: cannot be empty" reads "Attribute service is
      // invalid: cannot be empty". Without a separator the whole detail is taken as the attribute.
      auto colon = detail.find(": ");
      if (colon == std::string::npos) return quorvel::format("Attribute {} is invalid", detail);
      return quorvel::format("Attribute {} is invalid: {}", detail.substr(0, colon),
                             detail.substr(colon + 2));
    }
  }
  return detail;
}

KeychainResult<std::string> KeychainEntry::get_password() const {
  return keychain_->get(service_, account_);
}
KeychainResult<void> KeychainEntry::set_password(std::string_view secret) const {
  return keychain_->set(service_, account_, secret);
}
KeychainResult<void> KeychainEntry::delete_credential() const {
  return keychain_->remove(service_, account_);
}

KeychainResult<KeychainEntry> Keychain::open(std::string_view service, std::string_view account) {
  if (service.empty()) return tl::unexpected(KeychainError{KeychainError::kInvalid, "service: cannot be empty"});
  if (account.empty()) return tl::unexpected(KeychainError{KeychainError::kInvalid, "account: cannot be empty"});
  // The entry keeps a plain pointer to this store, so the store must outlive it. The names are
  // copied, so the caller's views need not last.
  return KeychainEntry(*this, std::string(service), std::string(account));
}

// ---- in memory ----

KeychainResult<std::string> MemoryKeychain::get(std::string_view service,
                                                std::string_view account) {
  std::lock_guard lock(mutex_);
  // A set failure wins over the lookup, so even a missing entry answers with that error and not
  // with kNoEntry.
  if (failure_) return tl::unexpected(*failure_);
  auto it = entries_.find(std::pair{std::string(service), std::string(account)});
  if (it == entries_.end()) return tl::unexpected(KeychainError::no_entry());
  return it->second;
}

KeychainResult<void> MemoryKeychain::set(std::string_view service, std::string_view account,
                                         std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return tl::unexpected(*failure_);
  entries_[std::pair{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

KeychainResult<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return tl::unexpected(*failure_);
  if (entries_.erase(std::pair{std::string(service), std::string(account)}) == 0) {
    return tl::unexpected(KeychainError::no_entry());
  }
  return {};
}

void MemoryKeychain::fail_with(std::optional<KeychainError> error) {
  std::lock_guard lock(mutex_);
  // The entries stay as they are: once the failure is cleared with none, secrets stored before can
  // be read again.
  failure_ = std::move(error);
}

// ---- Secret Service ----

namespace {

const SecretSchema* credential_schema() {
  // Static because libsecret gets a pointer to it. The null name ends the attribute list. Lookups
  // match on the schema name and both attributes, so changing one of these strings leaves items
  // stored earlier unfound.
  static const SecretSchema schema = {
      "ai.vindrel.quorvel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error. A bus or service that cannot be reached, or
// a locked collection, is "no access"; the rest is a failure of the store.
KeychainError from_gerror(GError* error) {
  // Copied first, because the message belongs to the error that is freed below.
  std::string text = error->message ? error->message : "unknown error";
  // Any GDBus or GIO error counts as unreachable, whatever its code. For libsecret's own domain
  // the code decides: IS_LOCKED gives kNoStorageAccess, another code gives kPlatformFailure.
  bool unreachable = error->domain == glib().g_dbus_error_quark() || error->domain == glib().g_io_error_quark() ||
                     (error->domain == libsecret().secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED);
  glib().g_error_free(error);
  return {unreachable ? KeychainError::kNoStorageAccess : KeychainError::kPlatformFailure,
          std::move(text)};
}

// Both libraries, loaded by the first call into the store; the reason a
// load failed is "no access", as a store that cannot be reached is.
KeychainResult<void> load_libraries() {
  auto fail = [](std::string reason) {
    return tl::unexpected(KeychainError{KeychainError::kNoStorageAccess, std::move(reason)});
  };
  if (auto loaded = glib_library(); !loaded) return fail(std::move(loaded).error());
  if (auto loaded = secret_library(); !loaded) return fail(std::move(loaded).error());
  return {};
}

}  // namespace

KeychainResult<std::string> SecretServiceKeychain::get(std::string_view service,
                                                       std::string_view account) {
  std::lock_guard lock(mutex_);
  // Must come before any use of glib() or libsecret(), and from_gerror needs both.
  TRY(load_libraries());
  // The C calls need null-terminated strings, which a string_view does not promise.
  std::string s(service), a(account);
  GError* error = nullptr;
  // The attributes are passed as name and value pairs closed by a nullptr, and the names must be
  // those of the schema.
  gchar* secret = libsecret().secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                                                          "account", a.c_str(), nullptr);
  // Checked before the result, since a null secret alone means that nothing matched, while a null
  // secret with an error means the lookup failed.
  if (error) return tl::unexpected(from_gerror(error));
  if (!secret) return tl::unexpected(KeychainError::no_entry());
  // Check and copy both read libsecret's buffer, so they come before the free; the encoding error
  // is returned only after it, so that path does not leak.
  bool valid = unicode::is_valid_utf8(secret);
  std::string out(secret);
  libsecret().secret_password_free(secret);
  if (!valid) return tl::unexpected(KeychainError{KeychainError::kBadEncoding, {}});
  return out;
}

KeychainResult<void> SecretServiceKeychain::set(std::string_view service,
                                                std::string_view account,
                                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  TRY(load_libraries());
  std::string s(service), a(account), value(secret);
  // The label is for people browsing their keyring, e.g. "device_token (ai.vindrel.quorvel)";
  // lookups go by the attributes.
  std::string label = quorvel::format("{} ({})", a, s);
  GError* error = nullptr;
  // An item with the same attributes is replaced, which gives set its create-or-replace behaviour.
  gboolean ok = libsecret().secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "service", s.c_str(), "account",
                                                       a.c_str(), nullptr);
  if (error) return tl::unexpected(from_gerror(error));
  if (!ok) return tl::unexpected(KeychainError{KeychainError::kPlatformFailure, "the secret was not stored"});
  return {};
}

KeychainResult<void> SecretServiceKeychain::remove(std::string_view service,
                                                   std::string_view account) {
  std::lock_guard lock(mutex_);
  TRY(load_libraries());
  std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed = libsecret().secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
  if (error) return tl::unexpected(from_gerror(error));
  // False without an error means no item matched, which gets the same answer as in get.
  if (!removed) return tl::unexpected(KeychainError::no_entry());
  return {};
}

Keychain& default_keychain() {
  // The initializer of a local static runs once even with several threads calling, so later
  // changes to the variable have no effect.
  static Keychain& chosen = []() -> Keychain& {
    const char* choice = std::getenv(kKeychainVariable);
    // Only the exact text "memory" selects the map; an unset or different value falls through to
    // the Secret Service.
    if (choice && std::string_view(choice) == "memory") {
      static NoDestructor<MemoryKeychain> memory;
      return *memory;
    }
    static NoDestructor<SecretServiceKeychain> secret_service;
    return *secret_service;
  }();
  return chosen;
}

}  // namespace quorvel::platform
