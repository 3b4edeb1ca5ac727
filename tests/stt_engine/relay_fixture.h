// An application with the store plugin over a fresh data folder, the
// process's credential store in memory (emptied and working at the start of
// every test), RelayHealth at ready and every log record captured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/plugins/store.h"
#include "platform/keychain.h"
#include "platform/paths.h"
#include "shell/dispatch_harness.h"
#include "stt_engine/relay_config.h"
#include "support/file_bytes.h"

namespace quorvel::stt_engine::testing {

namespace fs = std::filesystem;

// The process's credential store is chosen at its first use: in memory here.
[[maybe_unused]] inline const bool kMemoryKeychain = ::setenv(platform::kKeychainVariable, "memory", 1) == 0;

inline platform::MemoryKeychain& memory_keychain() {
  return dynamic_cast<platform::MemoryKeychain&>(platform::default_keychain());
}

inline const platform::KeychainError kUnreachable{platform::KeychainError::kNoStorageAccess, "no session bus"};

class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() {
    EXPECT_TRUE(framework::plugins::store_plugin().setup(handle()));
    keychain().fail_with(std::nullopt);
    (void)keychain().remove(platform::kAppIdentifier, kDeviceTokenAccount);
    set_relay_health(RelayHealth::ready);
  }
  ~RelayFixture() override { keychain().fail_with(std::nullopt); }

  framework::AppHandle handle() const { return harness_.handle(); }
  platform::MemoryKeychain& keychain() { return memory_keychain(); }
  shell::testing::Reply call(const std::string& command, std::string payload = "{}") {
    return harness_.call(command, std::move(payload));
  }

  // The device credential in the credential store; none when absent.
  std::optional<std::string> secret() {
    auto value = keychain().get(platform::kAppIdentifier, kDeviceTokenAccount);
    if (!value) return std::nullopt;
    return *value;
  }
  void set_secret(const std::string& value) {
    ASSERT_TRUE(keychain().set(platform::kAppIdentifier, kDeviceTokenAccount, value));
  }

  fs::path store_path() const { return handle().config().app_data_dir / std::string(kRelayStoreFile); }
  // Writes the store file as an older run left it; only before the store's
  // first opening (the process keeps one store object per file).
  void write_store(const std::string& text) { std::ofstream(store_path(), std::ios::binary) << text; }
  std::string store_text() const { return quorvel::testing::read_bytes(store_path()); }
  // From now on the store file cannot be written (or, before the first
  // opening, read): a folder stands in its place.
  void block_store_file() {
    fs::remove(store_path());
    fs::create_directories(store_path());
  }
  std::shared_ptr<platform::Store> store() { return framework::plugins::open_store(handle(), kRelayStoreFile).value(); }

  shell::testing::DispatchHarness harness_;
  log::ScopedCapture logs_;
};

}  // namespace quorvel::stt_engine::testing
