// The relay fixture (store plugin, in-memory credential store, captured
// logs) plus what the account commands use: no sign-in held and no user
// token at the start, a fake service, and a recording URL opener. Settings
// are managed at the first call, so a test may shorten the limit before it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "json/json.h"
#include "platform/opener.h"
#include "stt_engine/relay_fixture.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "vorlis_user/session.h"
#include "support/log_expect.h"

namespace quorvel::vorlis_user::testing {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using HttpReply = quorvel::testing::Reply;
using shell::testing::err;
using shell::testing::ok;
using stt_engine::testing::kUnreachable;

inline constexpr const char* kStart = "/api/auth/device/start";
inline constexpr const char* kPoll = "/api/auth/device/poll";
inline constexpr const char* kMe = "/api/auth/me";

class UserFixture : public stt_engine::testing::RelayFixture {
 protected:
  UserFixture() {
    clear_vorlis_login_state();
    (void)keychain().remove(platform::kAppIdentifier, kUserTokenAccount);
  }
  ~UserFixture() override { clear_vorlis_login_state(); }

  shell::testing::Reply call(const std::string& command, std::string payload = "{}") {
    if (!managed_) {
      handle().manage(VorlisUserSettings{.request_timeout = timeout_, .opener = &opener_});
      managed_ = true;
    }
    return RelayFixture::call(command, std::move(payload));
  }

  std::optional<std::string> user_token() {
    auto value = keychain().get(platform::kAppIdentifier, kUserTokenAccount);
    if (!value) return std::nullopt;
    return *value;
  }
  void set_user_token(const std::string& token) {
    ASSERT_TRUE(keychain().set(platform::kAppIdentifier, kUserTokenAccount, token));
  }
  // The server address as the pairing and the sign-in keep it.
  void set_stored_base(const std::string& base) {
    store()->set(stt_engine::kRelayBaseUrlKey, json::Value(base));
    ASSERT_TRUE(store()->save());
  }
  std::optional<json::Value> stored_base() { return store()->get(stt_engine::kRelayBaseUrlKey); }

  // A secret reached no log line and no file under the data folder.
  void expect_secret_kept(const std::string& secret) {
    EXPECT_FALSE(logged(logs_, secret));
    EXPECT_EQ(quorvel::testing::files_holding(handle().config().app_data_dir, secret), std::vector<std::string>{});
  }

  static std::string args(const json::Object& object) { return json::to_text(json::Value(object)); }

  std::chrono::milliseconds timeout_ = 20s;
  bool managed_ = false;
  platform::RecordingOpener opener_;
  FakeHttpServer server_;
};

}  // namespace quorvel::vorlis_user::testing
