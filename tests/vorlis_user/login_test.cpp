/*
 * Drives the sign-in commands against a fake HTTP service and checks both the reply and what each
 * step leaves behind. A start stores the server address, asks the service for a device code, opens
 * the verification link and keeps the code in the login state; a poll sends that held code, and an
 * approval turns it into a user token in the credential store plus an email look-up. The login
 * state is shared by all commands and reached through vorlis_login_state(), so a poll works only
 * after a start or an explicit replace(). Routes have to be set before the call that uses them.
 */
#include "vorlis_user/login.h"

#include <gtest/gtest.h>

#include <future>

#include "vorlis_user/user_fixture.h"
#include "support/log_expect.h"

namespace quorvel::vorlis_user {
namespace {

using namespace quorvel::vorlis_user::testing;

constexpr const char* kCode = "vdc_SENTINEL_device_code_41";
constexpr const char* kAccess = "vut_SENTINEL_access_90e2";
const std::string kNoLogin = "No login in progress. Start connecting your account first.";
const std::string kNoServerYet =
    "No Vorlis server is set yet. Enter your Vorlis server URL under Settings \u2192 Vorlis, or pair this device "
    "first.";
const std::string kSchemeText = "The Vorlis server URL must start with http:// or https://.";

// Built through the JSON writer rather than as a raw string, so codes and links with quotes, tabs
// or blanks arrive properly escaped.
std::string start_reply(const std::string& code = kCode, const std::string& url = "https://v.example.com/device") {
  return json::to_text(json::Value(
      json::Object{{"device_code", code}, {"user_code", "ABCD-1234"}, {"verification_url", url}, {"expires_in", 600}}));
}
std::string start_args(const std::string& base) { return json::to_text(json::Value(json::Object{{"baseUrl", base}})); }
std::string approved(const std::string& token) {
  return json::to_text(json::Value(json::Object{{"status", "approved"}, {"access_token", token}}));
}

class LoginTest : public UserFixture {
 protected:
  // A started sign-in against the fake service.
  void start() {
    // The exact reply is asserted too, which shows that the caller gets the user code and the link
    // but not the device code.
    server_.route("POST", kStart, HttpReply::json(200, start_reply()));
    ASSERT_EQ(call("vorlis_user_login_start", start_args(server_.url())),
              ok(R"({"user_code":"ABCD-1234","verification_url":"https://v.example.com/device"})"));
  }
  // The server records start and email look-ups as well, so polls are picked out by path. The
  // matches are copied in arrival order, which makes back() the latest poll.
  std::vector<quorvel::testing::RecordedRequest> polls() {
    std::vector<quorvel::testing::RecordedRequest> found;
    for (auto& request : server_.requests())
      if (request.path == kPoll) found.push_back(request);
    return found;
  }
};

TEST_F(LoginTest, StartAsksOpensAndAnswers) {
  // Both values come padded with blanks, and the link carries & and | characters. The checks below
  // expect the padding gone and the link otherwise unchanged, both in the reply and in what the
  // opener receives.
  server_.route(
      "POST", kStart,
      HttpReply::json(200, start_reply(std::string(" ") + kCode + " ", " https://v.example.com/device?a=1&b=2|x ")));
  EXPECT_EQ(call("vorlis_user_login_start", start_args("  " + server_.url() + "// ")),
            ok(R"({"user_code":"ABCD-1234","verification_url":"https://v.example.com/device?a=1&b=2|x"})"));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, "{}");
  EXPECT_EQ(server_.requests()[0].header("Content-Type"), "application/json");
  // No user token exists yet at this point, so the start request has to go out without
  // credentials.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(opener_.calls(), (std::vector<platform::RecordingOpener::Call>{
                                 {platform::RecordingOpener::Call::kUrl, "https://v.example.com/device?a=1&b=2|x"}}));
  // The argument had two leading blanks and a trailing "// "; what is stored is the bare server
  // URL, so later paths can be appended without doubled slashes.
  EXPECT_EQ(stored_base(), json::Value(server_.url()));
  EXPECT_EQ(vorlis_login_state().held(), kCode);
  // The code has just been held in memory; this checks that it did not also land in the logs or in
  // a file.
  expect_secret_kept(kCode);
}

TEST_F(LoginTest, StartRepliesThatFail) {
  const std::string base = server_.url();
  const std::string not_server = "Login could not start \u2014 is " + base + " really a Vorlis server?";
  const std::string not_link =
      "Login could not start \u2014 " + base + " sent a verification address that is not an http or https link.";
  struct Case {
    std::string name;
    HttpReply reply;
    std::string error;  // ending in '*': a prefix
  };
  // Each reply breaks one thing. The 201 and the three bad links carry an otherwise complete body,
  // so the status or the link alone must cause the refusal. A wrong type, such as the number 7 as
  // device code, gets the same message as a missing field.
  const std::vector<Case> cases = {
      {"no device code", HttpReply::json(200, R"({"user_code":"A","verification_url":"https://v/x"})"), not_server},
      {"blank device code", HttpReply::json(200, start_reply(" \t ")), not_server},
      {"number device code", HttpReply::json(200, R"({"device_code":7,"verification_url":"https://v/x"})"), not_server},
      {"no url", HttpReply::json(200, R"({"device_code":"c","user_code":"A"})"), not_server},
      {"number url", HttpReply::json(200, R"({"device_code":"c","verification_url":1})"), not_server},
      {"array", HttpReply::json(200, "[1]"), not_server},
      {"201", HttpReply::json(201, start_reply()), "Could not start login: Vorlis answered HTTP 201."},
      {"500", HttpReply::text(500, "boom"), "Could not start login: Vorlis answered HTTP 500."},
      {"not JSON", HttpReply::text(200, "<html>"), "Login response was not valid JSON: *"},
      {"javascript url", HttpReply::json(200, start_reply(kCode, "javascript:alert(1)")), not_link},
      {"file url", HttpReply::json(200, start_reply(kCode, "file:///etc/passwd")), not_link},
      {"no scheme", HttpReply::json(200, start_reply(kCode, "v.example.com/device")), not_link},
  };
  // Held before the loop so that a failing start which cleared or overwrote the code would show up
  // in the check at the end.
  vorlis_login_state().replace("earlier-code");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", kStart, c.reply);
    auto reply = call("vorlis_user_login_start", start_args(base));
    ASSERT_FALSE(reply.ok) << reply.body;
    // The star is cut off and the rest compared as a prefix, because the text after "not valid
    // JSON: " is the parser's own detail and is not pinned here.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(reply.body.starts_with(c.error.substr(0, c.error.size() - 1))) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.error);
    }
  }
  EXPECT_EQ(vorlis_login_state().held(), "earlier-code");  // a failed start changes nothing held
  EXPECT_TRUE(opener_.calls().empty());
}

// Only the device code and the link are required. A missing user code becomes an empty string in
// the reply instead of failing the start.
TEST_F(LoginTest, EmptyUserCodeIsAccepted) {
  server_.route("POST", kStart, HttpReply::json(200, R"({"device_code":"c1","verification_url":"https://v/x"})"));
  EXPECT_EQ(call("vorlis_user_login_start", start_args(server_.url())),
            ok(R"({"user_code":"","verification_url":"https://v/x"})"));
}

TEST_F(LoginTest, UnreachableServiceStillLeavesTheGivenAddressStored) {
  // Has to come before the first call, which hands the limit over once. With the default of 20 s
  // the hanging route would hold the test that long.
  timeout_ = 300ms;
  server_.route("POST", kStart, HttpReply{.hang = true});
  const std::string base = server_.url();
  auto reply = call("vorlis_user_login_start", start_args(" " + base + "/// "));
  EXPECT_TRUE(reply.body.starts_with("Could not reach Vorlis at " + base + ": ")) << reply.body;
  // The address is kept although the request failed, cleaned of blanks and slashes, so the user
  // need not type it again.
  EXPECT_EQ(stored_base(), json::Value(base));
  const std::string closed = "http://127.0.0.1:" + std::to_string(quorvel::testing::closed_port());
  reply = call("vorlis_user_login_start", start_args(closed + "/"));
  EXPECT_TRUE(reply.body.starts_with("Could not reach Vorlis at " + closed + ": ")) << reply.body;
  // The second failed start replaces the first address: the latest one given wins, whether or not
  // it answered.
  EXPECT_EQ(stored_base(), json::Value(closed));
}

TEST_F(LoginTest, BlankBaseUrlCountsAsAbsent) {
  // Cleaning strips blanks and slashes together, so "  / / " ends up empty and is treated like
  // null or a missing key.
  EXPECT_EQ(call("vorlis_user_login_start", start_args("  / / ")), err(kNoServerYet));
  EXPECT_EQ(call("vorlis_user_login_start", R"({"baseUrl":null})"), err(kNoServerYet));
  EXPECT_EQ(call("vorlis_user_login_start"), err(kNoServerYet));
  // A number is an error, not an absent value. Only the failure is checked, not its text.
  EXPECT_FALSE(call("vorlis_user_login_start", R"({"baseUrl":5})").ok);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(stored_base(), std::nullopt);

  // With an address stored, the same kind of blank argument falls back to it, and the single
  // request shows it went to that server.
  set_stored_base(server_.url() + "/");
  server_.route("POST", kStart, HttpReply::json(200, start_reply()));
  EXPECT_TRUE(call("vorlis_user_login_start", start_args(" // ")).ok);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LoginTest, AddressesTheCredentialsMustNotTravelToAreRefused) {
  for (const std::string base : {"http://example.com", "ftp://127.0.0.1", "HTTPS://v.example.com", "javascript:x"}) {
    EXPECT_EQ(call("vorlis_user_login_start", start_args(base)), err(kSchemeText)) << base;
  }
  EXPECT_EQ(stored_base(), std::nullopt);
  // An address stored by an older version is not used either.
  set_stored_base("http://v.example.com");
  // No argument is given, so the stored address skips the check on typed input and is stopped at
  // the sending step, which has a different message.
  EXPECT_EQ(call("vorlis_user_login_start"),
            err("Could not reach Vorlis at http://v.example.com: the Vorlis server address must use https"));
  // A code must be held first; without one the poll would stop at "No login in progress" and never
  // look at the address.
  vorlis_login_state().replace(kCode);
  EXPECT_EQ(call("vorlis_user_login_poll"), err("Could not reach Vorlis: the Vorlis server address must use https"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LoginTest, PairedDeviceKeepsItsServer) {
  // A second live server with a working start route: if the pairing check let the request through,
  // it would succeed there and be recorded.
  FakeHttpServer other;
  other.route("POST", kStart, HttpReply::json(200, start_reply()));
  server_.route("POST", kStart, HttpReply::json(200, start_reply()));
  set_stored_base(server_.url());
  set_secret("vdvt_paired");
  EXPECT_EQ(
      call("vorlis_user_login_start", start_args(other.url())),
      err("This device is paired with " + server_.url() + ". Sign in to that server, or unpair this device first."));
  EXPECT_EQ(stored_base(), json::Value(server_.url()));
  // The trailing slash is cleaned away before comparing, so this counts as the paired server. The
  // next call names no server and uses the stored one, which makes two requests in total.
  EXPECT_TRUE(call("vorlis_user_login_start", start_args(server_.url() + "/")).ok);
  EXPECT_TRUE(call("vorlis_user_login_start").ok);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(other.requests().empty());

  // A credential left without an address: a new one would pair it elsewhere.
  store()->remove(stt_engine::kRelayBaseUrlKey);
  // The removal is saved so that the file agrees with the store in memory: the credential stays
  // while its address is gone.
  ASSERT_TRUE(store()->save());
  EXPECT_EQ(call("vorlis_user_login_start", start_args(other.url())),
            err("This device holds a Vorlis device credential but no server address. Unpair this device first."));
  EXPECT_EQ(stored_base(), std::nullopt);
  EXPECT_TRUE(other.requests().empty());
}

// Opening the browser is a convenience: the reply already carries the link, so a failing opener
// must neither fail the start nor drop the code.
TEST_F(LoginTest, BrowserThatCannotOpenIsOnlyLogged) {
  opener_.fail_with("no handler");
  server_.route("POST", kStart, HttpReply::json(200, start_reply()));
  EXPECT_TRUE(call("vorlis_user_login_start", start_args(server_.url())).ok);
  EXPECT_TRUE(logged(logs_,
      "vorlis-user: could not open the browser automatically (Failed to open URL: no handler); the UI shows the URL"));
  EXPECT_EQ(vorlis_login_state().held(), kCode);
}

TEST_F(LoginTest, PollWithoutSignInSendsNothing) {
  // Neither a code nor an address exists here, and the missing sign-in is what gets reported.
  // Adding an address below does not change the answer, so the code is checked first.
  EXPECT_EQ(call("vorlis_user_login_poll"), err(kNoLogin));
  set_stored_base(server_.url());
  EXPECT_EQ(call("vorlis_user_login_poll"), err(kNoLogin));
  EXPECT_TRUE(server_.requests().empty());
  vorlis_login_state().replace(kCode);
  set_stored_base("");
  EXPECT_EQ(call("vorlis_user_login_poll"), err("No Vorlis server is set. Pair this device with Vorlis first."));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LoginTest, PollStatusWords) {
  struct Case {
    std::string body;
    std::string status;
    bool ends;  // the sign-in is over
  };
  // Status words are trimmed but matched by exact case: " denied " ends the sign-in, while
  // "Denied" does not. Whatever is missing, unknown or of another shape counts as pending, so an
  // unexpected reply keeps the sign-in alive. "APPROVED" stays pending even with a token beside
  // it.
  const std::vector<Case> cases = {
      {R"({})", "pending", false},
      {R"({"status":null})", "pending", false},
      {R"({"status":"pending"})", "pending", false},
      {R"({"status":""})", "pending", false},
      {R"({"status":"waiting"})", "pending", false},
      {R"({"status":"APPROVED","access_token":"vut_x"})", "pending", false},
      {R"({"status":"Denied"})", "pending", false},
      {R"(["denied"])", "pending", false},
      {R"({"status":" denied "})", "denied", true},
      {R"({"status":"expired"})", "expired", true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Put back in every round, because a denied or expired answer clears the code and the next
    // case would then have nothing to send.
    vorlis_login_state().replace(kCode);
    server_.route("POST", kPoll, HttpReply::json(200, c.body));
    EXPECT_EQ(call("vorlis_user_login_poll"), ok(R"({"status":")" + c.status + R"(","email":null})"));
    EXPECT_EQ(polls().back().body, std::string(R"({"device_code":")") + kCode + R"("})");
    EXPECT_EQ(vorlis_login_state().held().has_value(), !c.ends);
    if (c.ends) {
      EXPECT_EQ(call("vorlis_user_login_poll"), err(kNoLogin));
    }
  }
  // The "APPROVED" case offered vut_x; nothing may have been stored from it.
  EXPECT_EQ(user_token(), std::nullopt);
}

TEST_F(LoginTest, PollFailuresKeepTheSignIn) {
  struct Case {
    HttpReply reply;
    std::string error;  // ending in '*': a prefix
  };
  // An approval without a usable token is an error rather than a final answer, and a token of
  // blanks counts as none. The 201 body is valid JSON, so the status is what fails it.
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"status":"approved"})"), "Login approved, but Vorlis returned no access token."},
      {HttpReply::json(200, R"({"status":"approved","access_token":"  "})"),
       "Login approved, but Vorlis returned no access token."},
      {HttpReply::json(201, "{}"), "Login check failed: Vorlis answered HTTP 201."},
      {HttpReply::text(502, ""), "Login check failed: Vorlis answered HTTP 502."},
      {HttpReply::text(200, "nope"), "Login response was not valid JSON: *"},
  };
  // One start serves all cases. The code is not put back in the loop, so each round also depends
  // on the previous failure having kept it.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server_.route("POST", kPoll, c.reply);
    auto reply = call("vorlis_user_login_poll");
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(c.error.ends_with('*') ? reply.body.starts_with(c.error.substr(0, c.error.size() - 1))
                                       : reply.body == c.error)
        << reply.body;
    EXPECT_EQ(vorlis_login_state().held(), kCode);
    EXPECT_EQ(polls().back().body, std::string(R"({"device_code":")") + kCode + R"("})");
  }
  server_.route("POST", kPoll, HttpReply::json(200, approved(kAccess)));
  // Fails the credential store just when the approved token has to be written. The code must
  // survive this, so that a later poll can try again.
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_user_login_poll"),
            err("credential storage unavailable: Couldn't access platform secure storage: no session bus"));
  // Lifted before reading the token, because user_token() also answers nullopt when the store
  // fails and the check below would then pass for the wrong reason.
  keychain().fail_with(std::nullopt);
  EXPECT_EQ(vorlis_login_state().held(), kCode);
  EXPECT_EQ(user_token(), std::nullopt);
  expect_secret_kept(kCode);
  expect_secret_kept(kAccess);
}

TEST_F(LoginTest, ApprovalStoresTheTokenAndAnswersTheEmail) {
  start();
  // The token arrives with a leading blank and a newline; the stored value and the Bearer header
  // below are expected without them.
  server_.route("POST", kPoll, HttpReply::json(200, approved(std::string(" ") + kAccess + "\n")));
  server_.route("GET", kMe, HttpReply::json(200, R"({"user":{"email":" ada@example.com "}})"));
  EXPECT_EQ(call("vorlis_user_login_poll"), ok(R"({"status":"approved","email":"ada@example.com"})"));
  EXPECT_EQ(user_token(), kAccess);
  // The last request is the email look-up, which already uses the token just received.
  EXPECT_EQ(server_.requests().back().header("Authorization"), std::string("Bearer ") + kAccess);
  EXPECT_TRUE(logged(logs_, "vorlis-user: account login approved and stored in the OS keychain"));
  // An approval uses up the code, so polling again is refused as if no sign-in had been started.
  EXPECT_EQ(call("vorlis_user_login_poll"), err(kNoLogin));

  // A look-up that fails answers no address; the token is stored all the same.
  start();
  server_.route("POST", kPoll, HttpReply::json(200, approved("vut_second")));
  server_.route("GET", kMe, HttpReply::json(401, ""));
  EXPECT_EQ(call("vorlis_user_login_poll"), ok(R"({"status":"approved","email":null})"));
  // The second approval overwrites the first token, although the look-up answered 401.
  EXPECT_EQ(user_token(), "vut_second");
  expect_secret_kept(kCode);
  expect_secret_kept(kAccess);
}

TEST_F(LoginTest, SecondStartReplacesTheCode) {
  start();
  server_.route("POST", kStart, HttpReply::json(200, start_reply("code-two")));
  ASSERT_TRUE(call("vorlis_user_login_start", start_args(server_.url())).ok);
  server_.route("POST", kPoll, HttpReply::json(200, R"({"status":"pending"})"));
  ASSERT_TRUE(call("vorlis_user_login_poll").ok);
  // A poll sends whichever code is held at that moment, so the first one is no longer asked about.
  EXPECT_EQ(polls().back().body, R"({"device_code":"code-two"})");
}

// Checks a race: a poll sent for an old code gets its final answer after a newer start has
// replaced that code. A poll that cleared the state unconditionally would wipe out the newer
// sign-in.
TEST_F(LoginTest, OlderPollsFinalAnswerLeavesANewerSignIn) {
  start();
  // The service answers the old code's poll only once a newer start has landed.
  std::promise<void> newer_started;
  // Shared because the route handler keeps a copy, and a plain std::future cannot be copied.
  std::shared_future<void> landed = newer_started.get_future().share();
  server_.route("POST", kPoll, [landed](const quorvel::testing::RecordedRequest&) {
    // Bounded, since a test that stops early would otherwise block for good: the future from
    // std::async waits for its task when destroyed, and the task waits for this reply.
    landed.wait_for(30s);
    return HttpReply::json(200, R"({"status":"expired"})");
  });
  // Calls the base fixture directly. The settings were managed during start(), and this keeps the
  // second thread away from the managed_ flag.
  auto old_poll = std::async(std::launch::async, [this] { return RelayFixture::call("vorlis_user_login_poll"); });
  // Request one is the start, request two the poll. Waiting for both ensures that the old code is
  // already sent before the newer start replaces it.
  ASSERT_TRUE(server_.wait_for_requests(2, 30s));
  server_.route("POST", kStart, HttpReply::json(200, start_reply("code-new")));
  ASSERT_TRUE(call("vorlis_user_login_start", start_args(server_.url())).ok);
  // Released only now that "code-new" is held, so the expired answer is certain to be handled
  // after the change.
  newer_started.set_value();
  EXPECT_EQ(old_poll.get(), ok(R"({"status":"expired","email":null})"));
  EXPECT_EQ(vorlis_login_state().held(), "code-new");

  // Sign-out still ends whatever is held.
  EXPECT_EQ(call("vorlis_user_logout"), ok("null"));
  EXPECT_EQ(call("vorlis_user_login_poll"), err(kNoLogin));
}

}  // namespace
}  // namespace quorvel::vorlis_user
