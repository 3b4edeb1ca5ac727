/*
 * Checks the account tool commands, which read the user token and the server address, post
 * {"args":...} to a tool path and hand back the "result" member of the reply. The email look-up is
 * tested by calling its function directly, and it turns failures into "no email" instead of an
 * error. Token and address must both be stored before a command sends anything, so most tests sign
 * in first and then read the recorded requests.
 */
#include "vorlis_user/user_tool.h"

#include <gtest/gtest.h>

#include "stt_engine/relay_config.h"
#include "vorlis_user/user_fixture.h"

namespace quorvel::vorlis_user {
namespace {

using namespace quorvel::vorlis_user::testing;
using stt_engine::RelayHealth;

constexpr const char* kToken = "vut_SENTINEL_user_77c1";
constexpr const char* kAccounts = "/api/tools/list_accounts";
const std::string kNotConnected = "Not connected to a Vorlis account. Connect your account in Settings \u2192 Vorlis.";
const std::string kNoServer = "No Vorlis server is set. Pair this device with Vorlis first.";

class UserToolTest : public UserFixture {
 protected:
  // Stores the token and the address with extra blanks, a newline and a slash on purpose, so each
  // request sent after it also shows that both are cleaned on reading.
  void sign_in() {
    set_user_token(std::string(" ") + kToken + "\n");
    set_stored_base(server_.url() + "/");
  }
};

TEST_F(UserToolTest, RepliesMapToResultsAndMessages) {
  struct Case {
    HttpReply reply;
    shell::testing::Reply expected;  // an error ending in '*' is a prefix
  };
  // Only status 200 is a success: the 201 carries a usable result and still fails. The 500 has a
  // body that is not JSON but gets the status message, so the status is looked at before the body.
  // On success the neighbour "x" is dropped, and a missing result or a reply that is no object
  // gives null.
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"result":{"accounts":[{"id":"a1"}]},"x":1})"), ok(R"({"accounts":[{"id":"a1"}]})")},
      {HttpReply::json(200, "{}"), ok("null")},
      {HttpReply::json(200, "[]"), ok("null")},
      {HttpReply::json(200, R"({"result":null})"), ok("null")},
      {HttpReply::text(200, "<html>"), err("bad response from Vorlis: *")},
      {HttpReply::json(201, R"({"result":1})"), err("Vorlis answered HTTP 201")},
      {HttpReply::json(204, ""), err("Vorlis answered HTTP 204")},
      {HttpReply::json(401, ""),
       err("Your Vorlis session has expired \u2014 connect your account again (Settings \u2192 Vorlis).")},
      {HttpReply::json(403, ""), err("Your account is not allowed to read this from Vorlis.")},
      {HttpReply::json(500, "not json"), err("Vorlis answered HTTP 500")},
  };
  sign_in();
  // A device credential is present as well, so the missing x-vorlis-key header below shows that
  // account requests do not use it.
  set_secret("vdvt_device");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.body);
    server_.route("POST", kAccounts, c.reply);
    // Taken before each call so that exactly one new request can be required; a retry after an
    // error status would fail the check.
    const auto before = server_.requests().size();
    auto reply = call("vorlis_list_accounts");
    if (c.expected.body.ends_with('*')) {
      EXPECT_FALSE(reply.ok);
      EXPECT_TRUE(reply.body.starts_with(c.expected.body.substr(0, c.expected.body.size() - 1))) << reply.body;
    } else {
      EXPECT_EQ(reply, c.expected);
    }
    ASSERT_EQ(server_.requests().size(), before + 1);
    const auto request = server_.requests().back();
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("x-vorlis-key"), std::nullopt);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"args":{}})");
  }
  // A refusal changes nothing stored, and the device credential's health is another matter.
  EXPECT_EQ(user_token(), std::string(" ") + kToken + "\n");
  EXPECT_EQ(stt_engine::relay_health(), RelayHealth::ready);
  expect_secret_kept(kToken);
}

TEST_F(UserToolTest, NothingIsSentWithoutTokenOrServer) {
  EXPECT_EQ(call("vorlis_list_accounts"), err(kNotConnected));  // neither: the token's message wins
  set_stored_base(server_.url());
  EXPECT_EQ(call("vorlis_list_accounts"), err(kNotConnected));
  // A token of blanks counts as not connected, even though the server address is in place by now.
  set_user_token(" \t ");
  EXPECT_EQ(call("vorlis_list_accounts"), err(kNotConnected));
  set_user_token(kToken);
  // Now the token is usable, and the address, which cleans to nothing, is what stops the call.
  set_stored_base(" / ");
  EXPECT_EQ(call("vorlis_list_accounts"), err(kNoServer));
  // A store that cannot be read gets its own message; it must not look like a missing account.
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_list_accounts"),
            err("credential storage unavailable: Couldn't access platform secure storage: no session bus"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UserToolTest, TokenGoesOnlyToHttpsOrThisMachine) {
  set_user_token(kToken);
  // The ftp address points at this machine, so being local is not enough without an accepted
  // scheme.
  for (const std::string base : {"http://example.com", "ftp://127.0.0.1"}) {
    set_stored_base(base);
    EXPECT_EQ(call("vorlis_list_accounts"), err("Vorlis unreachable: the Vorlis server address must use https"));
  }
  // The same kind of address given to the email look-up yields no email and no message.
  EXPECT_EQ(fetch_vorlis_user_email("http://example.com", kToken, 5s), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UserToolTest, SilentServerFailsAtTheLimit) {
  // Set before the first call, which fixes the limit; sign_in() only writes stored values and does
  // not count as one.
  timeout_ = 300ms;
  sign_in();
  server_.route("POST", kAccounts, HttpReply{.hang = true});
  auto reply = call("vorlis_list_accounts");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Vorlis unreachable: ")) << reply.body;
}

TEST_F(UserToolTest, ToolCommandsSendTheirArguments) {
  sign_in();
  server_.route("POST", "/api/tools/search_people", HttpReply::json(200, R"({"result":[{"id":"p1"}]})"));
  server_.route("POST", "/api/tools/create_device_token", HttpReply::json(200, R"({"result":{"token":"vdvt_new"}})"));
  struct Case {
    std::string command, payload, path, body;
  };
  const std::vector<Case> cases = {
      {"vorlis_search_people", R"({"query":"  Ada "})", "/api/tools/search_people", R"({"args":{"query":"  Ada "}})"},
      {"vorlis_search_people", R"({"query":""})", "/api/tools/search_people", R"({"args":{"query":""}})"},
      {"vorlis_user_create_device_token", R"({"name":"  Work laptop \t"})", "/api/tools/create_device_token",
       R"({"args":{"name":"Work laptop"}})"},
      {"vorlis_user_create_device_token", R"({"name":" \u3000 "})", "/api/tools/create_device_token",
       R"({"args":{"name":"My desktop"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto reply = call(c.command, c.payload);
    EXPECT_TRUE(reply.ok) << reply.body;
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().path, c.path);
    EXPECT_EQ(server_.requests().back().body, c.body);
  }
  EXPECT_EQ(call("vorlis_user_create_device_token", R"({"name":""})"), ok(R"({"token":"vdvt_new"})"));
  // The new credential is only passed on: nothing is paired.
  EXPECT_EQ(secret(), std::nullopt);
  // Payloads with a missing or wrongly typed argument must be refused before any request, so the
  // count has to stay the same.
  const auto sent = server_.requests().size();
  EXPECT_FALSE(call("vorlis_search_people").ok);  // the framework refuses a missing query
  EXPECT_FALSE(call("vorlis_user_create_device_token", R"({"name":7})").ok);
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(UserToolTest, EmailComesFromTheReplyShapes) {
  struct Case {
    HttpReply reply;
    std::optional<std::string> email;
  };
  // A top-level "email" key decides as soon as it is present: with null there, user.email is not
  // tried. The nested one is used only when the key is absent. Values are trimmed, and blanks,
  // numbers and other shapes give no email. The 401 and 500 bodies hold a valid address that is
  // ignored because of the status.
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"email":" ada@example.com ","user":{"email":"other@example.com"}})"),
       "ada@example.com"},
      {HttpReply::json(200, R"({"user":{"email":"\tgrace@example.com\n"}})"), "grace@example.com"},
      {HttpReply::json(200, R"({"email":null,"user":{"email":"other@example.com"}})"), std::nullopt},
      {HttpReply::json(200, R"({"email":"   "})"), std::nullopt},
      {HttpReply::json(200, R"({"email":7})"), std::nullopt},
      {HttpReply::json(200, R"({"user":"x"})"), std::nullopt},
      {HttpReply::json(200, R"(["ada@example.com"])"), std::nullopt},
      {HttpReply::text(200, "<html>"), std::nullopt},
      {HttpReply::json(401, R"({"email":"ada@example.com"})"), std::nullopt},
      {HttpReply::json(500, R"({"email":"ada@example.com"})"), std::nullopt},
  };
  for (const Case& c : cases) {
    server_.route("GET", kMe, c.reply);
    EXPECT_EQ(fetch_vorlis_user_email(server_.url(), kToken, 20s), c.email) << c.reply.body;
    EXPECT_EQ(server_.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(server_.requests().back().method, "GET");
  }
  // Nothing listens on this port, so the connection itself fails; the caller sees the same empty
  // answer as for a bad reply.
  const std::string closed = "http://127.0.0.1:" + std::to_string(quorvel::testing::closed_port());
  EXPECT_EQ(fetch_vorlis_user_email(closed, kToken, 20s), std::nullopt);
}

}  // namespace
}  // namespace quorvel::vorlis_user
