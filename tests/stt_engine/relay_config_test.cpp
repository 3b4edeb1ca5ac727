/*
 * Checks how a pairing is loaded, saved and cleared across two places: address, tenant and device
 * name in a settings store, and the device token in the OS keychain. Loading yields a config, no
 * pairing or an error, and on the way moves a plaintext credential out of the store. Saving writes
 * the keychain first and the store second, undoing the first if the second fails; clearing goes
 * the other way round. The tests break one side at a time, then look at both.
 */
#include "stt_engine/relay_config.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "stt_engine/relay_fixture.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::stt_engine::testing::kUnreachable;

class RelayConfigTest : public testing::RelayFixture {
 protected:
  Result<std::optional<RelayConfig>> load() { return load_relay_config(handle()); }
  std::string status() { return write_vorlis_sync_status(read_pairing_status(handle())); }
  // The lines this module logged.
  std::string relay_logs() {
    std::string out;
    for (const auto& r : logs_->records())
      if (r.target == "app_lib::stt_engine") out += r.message + "\n";
    return out;
  }
};

// The prefix alone passes, since its five bytes are enough and nothing need follow. Case matters
// and the prefix must stand at the start, so VDVT_abc and xvdvt_abc fail. A second argument
// replaces the default prefix.
TEST(RelayHealthTest, DeviceTokenNeedsThePrefixAndFiveBytes) {
  struct Case {
    std::string credential;
    bool device_token;
  };
  for (const Case& c : std::vector<Case>{{"vdvt_", true},
                                         {"vdvt_abc", true},
                                         {"vdvt", false},
                                         {"", false},
                                         {"VDVT_abc", false},
                                         {"xvdvt_abc", false},
                                         {"sk-abcdef", false}}) {
    EXPECT_EQ(is_device_token(c.credential), c.device_token) << c.credential;
  }
  EXPECT_TRUE(is_device_token("abcd_1", "abcd_"));
  EXPECT_FALSE(is_device_token("vdvt_1", "abcd_"));
}

// Trimming covers Unicode blanks such as U+3000 and U+00A0 as well as tabs and line feeds. A
// number, null, object or boolean reads as empty, exactly like an absent key, so a caller cannot
// tell these apart.
TEST_F(RelayConfigTest, StoreGetStringTrimsUnicodeWhiteSpaceAndReadsOnlyStrings) {
  write_store(R"({"s":"\u3000\u00a0 acme\t\n","n":42,"z":null,"o":{"a":"b"},"b":true})");
  auto s = store();
  EXPECT_EQ(store_get_string(*s, "s"), "acme");
  for (const char* key : {"n", "z", "o", "b", "absent"}) EXPECT_EQ(store_get_string(*s, key), "") << key;
}

// The two readers differ on purpose in this check: loading strips the slashes from the address,
// while the status shows it as stored with only the white space trimmed.
TEST_F(RelayConfigTest, TrailingSlashesLeaveTheConfigButStayInTheStatus) {
  write_store(R"({"relay_base_url":"  https://v.example.com///  ","tenant":" Acme ","device_name":"Laptop"})");
  set_secret("  vdvt_abc\n");
  auto config = load();
  ASSERT_TRUE(config && *config) << (config ? "none" : config.error());
  EXPECT_EQ(**config, (RelayConfig{"https://v.example.com", "vdvt_abc"}));
  EXPECT_EQ(status(),
            R"({"paired":true,"base_url":"https://v.example.com///","tenant":"Acme","device_name":"Laptop",)"
            R"("needs_repair":false})");
}

// A row spoils one half of the pairing. The result must be a success that holds no config, since
// an incomplete pairing is a normal state and not a storage failure. The row "///" becomes blank
// only once its slashes are removed.
TEST_F(RelayConfigTest, BlankOrNonStringValuesReadAsNotPaired) {
  struct Case {
    std::optional<json::Value> base_url;
    std::optional<std::string> secret;
  };
  const std::vector<Case> cases = {
      {json::Value(" \u2003 "), "vdvt_abc"},  // only white space
      {json::Value("https://v.example"), " \t "},
      {json::Value("https://v.example"), std::nullopt},
      {json::Value(42), "vdvt_abc"},
      {json::Value("///"), "vdvt_abc"},
      {std::nullopt, "vdvt_abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url ? json::to_text(*c.base_url) : "absent");
    if (c.base_url) {
      store()->set("relay_base_url", *c.base_url);
    } else {
      store()->remove("relay_base_url");
    }
    (void)keychain().remove(platform::kAppIdentifier, kDeviceTokenAccount);
    if (c.secret) set_secret(*c.secret);
    auto config = load();
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->has_value());
    EXPECT_FALSE(read_pairing_status(handle()).paired);
  }
}

// A plaintext credential is moved when the keychain has no entry or a blank one, so "  " does not
// count as a credential. Afterwards the key is gone from the store, which leaves the next load
// nothing to move and nothing to log.
TEST_F(RelayConfigTest, LegacyCredentialMovesIntoAnEmptyKeychainOnce) {
  for (std::optional<std::string> before : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    SCOPED_TRACE(before ? "blank entry" : "no entry");
    store()->set("relay_base_url", "https://v.example");
    store()->set("device_credential", " vdvt_legacy ");
    store()->set("tombstone_cursor", "c1");
    (void)keychain().remove(platform::kAppIdentifier, kDeviceTokenAccount);
    if (before) set_secret(*before);
    logs_->clear();

    auto config = load();
    ASSERT_TRUE(config && *config);
    EXPECT_EQ((*config)->credential, "vdvt_legacy");
    EXPECT_EQ(secret(), "vdvt_legacy");
    EXPECT_EQ(store_text(), R"({"relay_base_url":"https://v.example","tombstone_cursor":"c1"})");
    EXPECT_EQ(relay_logs(),
              "vorlis-sync: migrated legacy plaintext device credential into the OS keychain (one-time)\n");

    logs_->clear();
    ASSERT_TRUE(load() && *load());
    EXPECT_EQ(logs_->text(), "");  // the second call is silent
  }
}

// With both present the keychain wins: the plaintext copy is deleted, not copied, so it cannot
// overwrite a newer token.
TEST_F(RelayConfigTest, LegacyCredentialLosesToTheKeychain) {
  write_store(R"({"relay_base_url":"https://v.example","device_credential":"vdvt_legacy"})");
  set_secret("vdvt_current");
  auto config = load();
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->credential, "vdvt_current");
  EXPECT_EQ(secret(), "vdvt_current");
  EXPECT_EQ(store_text(), R"({"relay_base_url":"https://v.example"})");
  EXPECT_EQ(relay_logs(), "vorlis-sync: removed stale legacy plaintext credential (keychain is canonical)\n");
}

TEST_F(RelayConfigTest, LegacyMoveWhoseStoreSaveFailsWarnsAndAnswers) {
  write_store(R"({"relay_base_url":"https://v.example","device_credential":"vdvt_legacy"})");
  // Opens the store while its file is still readable, so blocking the file afterwards breaks the
  // save and not the read. The credential is in the keychain by then, so loading can answer with
  // it and merely warn.
  ASSERT_TRUE(store());
  block_store_file();
  auto config = load();
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->credential, "vdvt_legacy");
  EXPECT_NE(relay_logs().find("vorlis-sync: credential migrated to OS keychain but store save failed: "),
            std::string::npos)
      << relay_logs();

  // A different keychain entry leads to the other branch, where the plaintext copy is stale;
  // failing to persist its removal is a warning there too.
  set_secret("vdvt_other");
  store()->set("device_credential", "vdvt_legacy");
  logs_->clear();
  ASSERT_TRUE(load());
  EXPECT_NE(relay_logs().find("vorlis-sync: failed to persist legacy-credential removal: "), std::string::npos)
      << relay_logs();
}

// Loading reports the keychain error even with no address stored, while the status still answers
// with paired false. The plaintext credential has to stay, because deleting it before the keychain
// has taken it would lose the only copy.
TEST_F(RelayConfigTest, UnreachableKeychainFailsEvenUnpairedAndKeepsTheLegacyKey) {
  write_store(R"({"tenant":"Acme"})");
  keychain().fail_with(kUnreachable);
  auto config = load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), kUnreachable.message());
  EXPECT_EQ(status(), R"({"paired":false,"base_url":null,"tenant":"Acme","device_name":null,"needs_repair":false})");

  store()->set("device_credential", "vdvt_legacy");
  EXPECT_EQ(load().error(), kUnreachable.message());
  EXPECT_EQ(store_get_string(*store(), "device_credential"), "vdvt_legacy");  // tried again next time
}

// The store is blocked before its first use, so here the read fails. Loading passes the error on,
// while the status falls back to an unpaired answer with null fields.
TEST_F(RelayConfigTest, UnreadableStoreIsASettingsStoreError) {
  block_store_file();
  set_secret("vdvt_abc");
  auto config = load();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("settings store: failed to read ")) << config.error();
  EXPECT_EQ(status(), R"({"paired":false,"base_url":null,"tenant":null,"device_name":null,"needs_repair":false})");
}

// An empty tenant or device name deletes its key instead of storing a blank, so values from the
// previous pairing cannot linger.
TEST_F(RelayConfigTest, SaveReplacesThePairingAndLeavesTheCursor) {
  write_store(R"({"relay_base_url":"https://old","tenant":"Old","device_name":"Box",)"
              R"("device_credential":"vdvt_legacy","tombstone_cursor":"c9"})");
  ASSERT_TRUE(save_relay_config(handle(), "https://new", "vdvt_new", "", ""));
  EXPECT_EQ(store_text(), R"({"relay_base_url":"https://new","tombstone_cursor":"c9"})");
  EXPECT_EQ(secret(), "vdvt_new");
  ASSERT_TRUE(save_relay_config(handle(), "https://new", "vdvt_new", "Acme", "Laptop"));
  EXPECT_EQ(store_text(),
            R"({"device_name":"Laptop","relay_base_url":"https://new","tenant":"Acme","tombstone_cursor":"c9"})");
}

// The keychain is written first, so its failure leaves the store untouched. The last two checks
// look at the file and at the values held in memory.
TEST_F(RelayConfigTest, SaveWithAnUnreachableKeychainChangesNothing) {
  write_store(R"({"relay_base_url":"https://old"})");
  keychain().fail_with(kUnreachable);
  auto saved = save_relay_config(handle(), "https://new", "vdvt_new", "Acme", "");
  EXPECT_EQ(saved.error(), "credential storage unavailable: " + kUnreachable.message());
  EXPECT_EQ(store_text(), R"({"relay_base_url":"https://old"})");
  EXPECT_EQ(store_get_string(*store(), "relay_base_url"), "https://old");
}

// A store that cannot be saved after the credential went in puts everything
// back, so "nothing was saved" holds.
TEST_F(RelayConfigTest, SaveRollsBackWhenTheStoreCannotBeSaved) {
  // Runs once with a credential to put back and once with none, where undoing means removing the
  // new entry.
  for (std::optional<std::string> previous : {std::optional<std::string>{"vdvt_old"}, std::optional<std::string>{}}) {
    SCOPED_TRACE(previous ? "old pairing" : "no credential before");
    (void)keychain().remove(platform::kAppIdentifier, kDeviceTokenAccount);
    if (previous) set_secret(*previous);
    store()->set("relay_base_url", "https://old");
    store()->set("tenant", "Old");
    // Absent before the save, so the rollback has to delete the key that the save added, not
    // restore a value.
    store()->remove("device_name");
    block_store_file();

    auto saved = save_relay_config(handle(), "https://new", "vdvt_new", "Acme", "Laptop");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().find("vdvt_new"), std::string::npos);
    EXPECT_EQ(secret(), previous);
    EXPECT_EQ(store_get_string(*store(), "relay_base_url"), "https://old");
    EXPECT_EQ(store_get_string(*store(), "tenant"), "Old");
    EXPECT_FALSE(store()->get("device_name"));
    std::filesystem::remove_all(store_path());
  }
}

// Here opening the store fails, not saving it. The keychain must hold the old credential
// afterwards, just as after a failed save.
TEST_F(RelayConfigTest, SaveRollsBackWhenTheStoreCannotBeOpened) {
  block_store_file();
  set_secret("vdvt_old");
  auto saved = save_relay_config(handle(), "https://new", "vdvt_new", "", "");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("failed to read ")) << saved.error();
  EXPECT_EQ(secret(), "vdvt_old");
}

// The first call runs without a keychain entry, which counts as already cleared and not as an
// error.
TEST_F(RelayConfigTest, ClearKeepsTheCursorAndToleratesAMissingEntry) {
  write_store(R"({"relay_base_url":"https://v","tenant":"A","device_name":"B","device_credential":"x",)"
              R"("tombstone_cursor":"c1"})");
  ASSERT_TRUE(clear_relay_config(handle()));
  EXPECT_EQ(store_text(), R"({"tombstone_cursor":"c1"})");

  set_secret("vdvt_abc");
  ASSERT_TRUE(clear_relay_config(handle()));
  EXPECT_EQ(secret(), std::nullopt);
}

// Clearing stops at the side that fails, and the order decides what is left: a keychain failure
// leaves a token without an address, a store failure leaves the token where it was. The error text
// separates an unreachable keychain from one that answered but could not delete the entry.
TEST_F(RelayConfigTest, ClearFailures) {
  write_store(R"({"relay_base_url":"https://v"})");
  set_secret("vdvt_abc");
  keychain().fail_with(kUnreachable);
  auto cleared = clear_relay_config(handle());
  EXPECT_EQ(cleared.error(), "unpaired locally, but the OS keychain was not reachable to remove the token: " +
                                 kUnreachable.message());
  EXPECT_EQ(store_text(), "{}");  // the store went first
  const platform::KeychainError broken{platform::KeychainError::kPlatformFailure, "locked collection"};
  keychain().fail_with(broken);
  EXPECT_EQ(clear_relay_config(handle()).error(),
            "unpaired locally, but the OS keychain entry could not be removed: " + broken.message());
  keychain().fail_with(std::nullopt);
  EXPECT_EQ(secret(), "vdvt_abc");
  EXPECT_FALSE(load().value());  // no base URL: not paired although the token stays

  store()->set("relay_base_url", "https://v");
  block_store_file();
  ASSERT_FALSE(clear_relay_config(handle()));
  EXPECT_EQ(secret(), "vdvt_abc");  // a failed store save leaves the credential alone
}

// No pairing is stored here, yet device_unauthorized gives true: needs_repair does not depend on
// paired.
TEST_F(RelayConfigTest, NeedsRepairFollowsRelayHealth) {
  for (auto [health, repair] : std::vector<std::pair<RelayHealth, bool>>{{RelayHealth::ready, false},
                                                                          {RelayHealth::degraded, false},
                                                                          {RelayHealth::stt_not_provisioned, false},
                                                                          {RelayHealth::device_unauthorized, true}}) {
    set_relay_health(health);
    EXPECT_EQ(relay_health(), health);
    EXPECT_EQ(read_pairing_status(handle()).needs_repair, repair);
  }
}

}  // namespace
}  // namespace quorvel::stt_engine
