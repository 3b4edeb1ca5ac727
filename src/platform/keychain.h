// The credential store: secrets by service and account. A missing entry is
// its own answer (kNoEntry), apart from every other failure.
//
//   auto entry = TRY(keychain.open("ai.vindrel.quorvel", "device_token"));
//   auto secret = entry.get_password();
//   if (!secret && secret.error().kind == KeychainError::kNoEntry) ...
//
// Backends: the desktop's Secret Service (libsecret), and an in-memory store
// for tests (QUORVEL_KEYCHAIN=memory selects it for a whole program run).
// There is no plain-file fallback: without a Secret Service the store
// answers kNoStorageAccess.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorvel::platform {

struct KeychainError {
  enum Kind {
    kPlatformFailure,  // the store failed; detail: its error
    kNoStorageAccess,  // the store cannot be reached; detail: why
    kNoEntry,
    kBadEncoding,      // the stored secret is not UTF-8
    kInvalid,          // detail: "<attribute>: <reason>"
  };
  Kind kind;
  std::string detail;

  // The display text, e.g. "Couldn't access platform secure storage: {}".
  std::string message() const;

  static KeychainError no_entry() { return {kNoEntry, {}}; }
  bool operator==(const KeychainError&) const = default;
};

template <class T>
using KeychainResult = Result<T, KeychainError>;

class Keychain;

// One entry (service, account) of a store.
class KeychainEntry {
 public:
  KeychainEntry(Keychain& keychain, std::string service, std::string account)
      : keychain_(&keychain), service_(std::move(service)), account_(std::move(account)) {}
  KeychainResult<std::string> get_password() const;
  // Creates the entry or replaces its secret.
  KeychainResult<void> set_password(std::string_view secret) const;
  KeychainResult<void> delete_credential() const;

 private:
  Keychain* keychain_;
  std::string service_;
  std::string account_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainResult<std::string> get(std::string_view service, std::string_view account) = 0;
  virtual KeychainResult<void> set(std::string_view service, std::string_view account,
                                   std::string_view secret) = 0;
  virtual KeychainResult<void> remove(std::string_view service, std::string_view account) = 0;

  // Checks the names; nothing is looked up yet.
  KeychainResult<KeychainEntry> open(std::string_view service, std::string_view account);
};

class MemoryKeychain final : public Keychain {
 public:
  KeychainResult<std::string> get(std::string_view service, std::string_view account) override;
  KeychainResult<void> set(std::string_view service, std::string_view account,
                           std::string_view secret) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;

  // Every later call fails with `error` (none: work again), so tests can play
  // an unreachable or broken store.
  void fail_with(std::optional<KeychainError> error);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
  std::optional<KeychainError> failure_;
};

// The desktop's Secret Service over the session D-Bus.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<std::string> get(std::string_view service, std::string_view account) override;
  KeychainResult<void> set(std::string_view service, std::string_view account,
                           std::string_view secret) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
};

inline constexpr const char* kKeychainVariable = "QUORVEL_KEYCHAIN";

// The process's store: in memory when QUORVEL_KEYCHAIN is "memory", else the
// Secret Service. Chosen once, at first use.
Keychain& default_keychain();

}  // namespace quorvel::platform
