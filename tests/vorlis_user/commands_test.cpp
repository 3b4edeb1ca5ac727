/*
 * Calls the status and logout commands in-process, with a keychain that can be made to fail and a
 * fake server. Status takes logged_in from the stored token alone and asks the server just for the
 * email, so a refusal or a missing address leaves the user logged in with a null email. Logout
 * clears the pending login and the user token but leaves the device pairing and server address
 * alone.
 */
#include "vorlis_user/commands.h"

#include <gtest/gtest.h>

#include "vorlis_user/user_fixture.h"

namespace quorvel::vorlis_user {
namespace {

using namespace quorvel::vorlis_user::testing;

constexpr const char* kStatusToken = "vut_SENTINEL_status_2b8d";
using AccountCommandsTest = UserFixture;

TEST_F(AccountCommandsTest, StatusTable) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool base;
    // The server's reply to /api/auth/me. Without one, the case expects that no request is made at
    // all.
    std::optional<HttpReply> me;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, true, std::nullopt, R"({"logged_in":false,"email":null,"storage_error":null})"},
      {"blank token", " \n", true, std::nullopt, R"({"logged_in":false,"email":null,"storage_error":null})"},
      {"no server", kStatusToken, false, std::nullopt, R"({"logged_in":true,"email":null,"storage_error":null})"},
      {"approved", kStatusToken, true, HttpReply::json(200, R"({"email":"ada@example.com"})"),
       R"({"logged_in":true,"email":"ada@example.com","storage_error":null})"},
      {"refused", kStatusToken, true, HttpReply::json(401, ""), R"({"logged_in":true,"email":null,"storage_error":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain().remove(platform::kAppIdentifier, kUserTokenAccount);
    // The keychain entry is removed before each case, so a case without a token does not see the
    // one from the case before.
    if (c.token) set_user_token(*c.token);
    set_stored_base(c.base ? server_.url() : "");
    if (c.me) server_.route("GET", "/api/auth/me", *c.me);
    const auto before = server_.requests().size();
    EXPECT_EQ(call("vorlis_user_status"), ok(c.expected));
    EXPECT_EQ(server_.requests().size(), before + (c.me ? 1 : 0));
  }
  // An unreadable keychain is still an ok answer: the user counts as logged out, and storage_error
  // carries the reason.
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_user_status"),
            ok(R"({"logged_in":false,"email":null,"storage_error":"credential storage unavailable: Couldn't access )"
               R"(platform secure storage: no session bus"})"));
  // The failure has to be lifted before the last check.
  keychain().fail_with(std::nullopt);
  expect_secret_kept(kStatusToken);
}

TEST_F(AccountCommandsTest, LogoutForgetsTheSignInAndTheTokenOnly) {
  EXPECT_EQ(call("vorlis_user_logout"), ok("null"));  // nothing stored
  set_user_token(kStatusToken);
  set_secret("vdvt_paired");
  set_stored_base(server_.url());
  vorlis_login_state().replace("code-1");
  EXPECT_EQ(call("vorlis_user_logout"), ok("null"));
  // A second logout finds nothing left to remove and still succeeds.
  EXPECT_EQ(call("vorlis_user_logout"), ok("null"));
  EXPECT_EQ(user_token(), std::nullopt);
  EXPECT_EQ(vorlis_login_state().held(), std::nullopt);
  EXPECT_EQ(secret(), "vdvt_paired");
  EXPECT_EQ(stored_base(), json::Value(server_.url()));
  // Logout is purely local: the server is not told about it.
  EXPECT_TRUE(server_.requests().empty());

  vorlis_login_state().replace("code-2");
  keychain().fail_with(platform::KeychainError{platform::KeychainError::kPlatformFailure, "locked"});
  EXPECT_EQ(call("vorlis_user_logout"),
            err("could not remove the stored login: Platform secure storage failure: locked"));
  EXPECT_EQ(vorlis_login_state().held(), std::nullopt);  // forgotten whatever the deletion did
}

}  // namespace
}  // namespace quorvel::vorlis_user
