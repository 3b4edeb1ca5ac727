/*
 * Exercises secure storage through entries, each opened from a store for one service and account.
 * An entry keeps using its store, so a failure set on the store shows in entries opened earlier.
 * Failures come back as values whose kind keeps a missing entry apart from a store that can't be
 * reached. Tests that change environment variables do so inside exit-test children, so neither the
 * variables nor the default store chosen there leak into other tests.
 */
#include "platform/keychain.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

constexpr const char* kService = "ai.vindrel.quorvel";

TEST(KeychainTest, ErrorTexts) {
  struct Case {
    KeychainError error;
    std::string text;
  };
  // For kInvalid the detail has two parts, and the text is built around its colon: "service:
  // cannot be empty" gives "Attribute service is invalid: cannot be empty". kBadEncoding and
  // no_entry() have fixed texts.
  const Case cases[] = {
      {{KeychainError::kPlatformFailure, "boom"}, "Platform secure storage failure: boom"},
      {{KeychainError::kNoStorageAccess, "no bus"},
       "Couldn't access platform secure storage: no bus"},
      {KeychainError::no_entry(), "No matching entry found in secure storage"},
      {{KeychainError::kBadEncoding, ""}, "Data is not UTF-8 encoded"},
      {{KeychainError::kInvalid, "service: cannot be empty"},
       "Attribute service is invalid: cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(KeychainTest, MemoryStoreRoundTripAndNoEntry) {
  MemoryKeychain keychain;
  auto device = keychain.open(kService, "device_token").value();
  auto user = keychain.open(kService, "vorlis_user_token").value();

  EXPECT_EQ(device.get_password().error(), KeychainError::no_entry());
  EXPECT_EQ(device.delete_credential().error(), KeychainError::no_entry());
  ASSERT_TRUE(device.set_password("  secret-1 \n"));
  ASSERT_TRUE(device.set_password("secret-2"));  // replaces
  EXPECT_EQ(device.get_password().value(), "secret-2");
  EXPECT_EQ(user.get_password().error().kind, KeychainError::kNoEntry);  // accounts apart
  ASSERT_TRUE(device.delete_credential());
  EXPECT_EQ(device.get_password().error().kind, KeychainError::kNoEntry);

  // An empty service is refused at open, so no entry exists that could fail later.
  auto empty = keychain.open("", "device_token");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, KeychainError::kInvalid);
}

TEST(KeychainTest, MemoryStoreCanPlayAnUnreachableStore) {
  MemoryKeychain keychain;
  auto entry = keychain.open(kService, "device_token").value();
  ASSERT_TRUE(entry.set_password("kept"));
  keychain.fail_with(KeychainError{KeychainError::kNoStorageAccess, "locked"});
  EXPECT_EQ(entry.get_password().error().message(),
            "Couldn't access platform secure storage: locked");
  EXPECT_FALSE(entry.set_password("x"));
  EXPECT_FALSE(entry.delete_credential());
  // Clearing the failure brings the old value back, which shows that the refused write of "x" and
  // the refused delete changed nothing.
  keychain.fail_with(std::nullopt);
  EXPECT_EQ(entry.get_password().value(), "kept");
}

TEST(KeychainTest, SecretServiceWithoutABusIsNoAccessNotNoEntry) {
  // Each in its own process: libsecret keeps its bus connection once made.
  // Re-executed, not forked, as glib threads of earlier tests do not survive
  // a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each operation has its own exit code, so a failed run tells which one misbehaved: 1 for get, 2
  // for set, 3 for remove.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
        unsetenv("DISPLAY");
        SecretServiceKeychain keychain;
        auto got = keychain.get(kService, "device_token");
        if (got || got.error().kind != KeychainError::kNoStorageAccess) std::exit(1);
        auto set = keychain.set(kService, "device_token", "x");
        if (set || set.error().kind != KeychainError::kNoStorageAccess) std::exit(2);
        auto removed = keychain.remove(kService, "device_token");
        if (removed || removed.error().kind != KeychainError::kNoStorageAccess) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KeychainTest, EnvironmentSelectsTheMemoryStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The choice lasts for the life of the process, so the variable must be set before the first
  // call, and each choice needs its own child.
  EXPECT_EXIT(
      {
        setenv(kKeychainVariable, "memory", 1);
        Keychain& chosen = default_keychain();
        if (!dynamic_cast<MemoryKeychain*>(&chosen)) std::exit(1);
        if (&chosen != &default_keychain()) std::exit(2);  // one store per process
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Unset explicitly, because the child would otherwise inherit a value from whoever runs the
  // tests.
  EXPECT_EXIT(
      {
        unsetenv(kKeychainVariable);
        std::exit(dynamic_cast<SecretServiceKeychain*>(&default_keychain()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::platform
