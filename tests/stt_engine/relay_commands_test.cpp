/*
 * Calls the pairing, unpairing, status and calendar commands by name against a fake HTTP server
 * and a keychain that can be told to fail, then compares the replies with what ended up in the
 * log, the settings file and the keychain. RelayHealth is often set before a call so that a
 * change, or the lack of one, shows afterwards. Health, keychain faults and routes stay as set
 * until something changes them, so the order of steps inside a test matters. The calendar tests
 * write their pairing straight into storage and need no exchange request.
 */
#include "stt_engine/relay_commands.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/json.h"
#include "stt_engine/relay_fixture.h"
#include "support/fake_http_server.h"
#include "support/log_expect.h"

namespace quorvel::stt_engine {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using HttpReply = quorvel::testing::Reply;
using shell::testing::err;
using shell::testing::ok;
using quorvel::stt_engine::testing::kUnreachable;

constexpr const char* kExchange = "/api/pairing/exchange";
constexpr const char* kMeetings = "/api/tools/list_gcal_meetings";
const std::string kSchemeText = "The Vorlis server URL must start with http:// or https://.";

std::string pair_args(const std::string& base_url, const std::string& code) {
  return json::to_text(json::Value(json::Object{{"baseUrl", base_url}, {"code", code}}));
}
std::string relay_args(const std::string& base_url, const std::string& credential) {
  return json::to_text(json::Value(json::Object{{"baseUrl", base_url}, {"credential", credential}}));
}

class RelayCommandsTest : public testing::RelayFixture {
 protected:
  // Nothing stored: no credential and no pairing keys in the store.
  void expect_nothing_stored() {
    EXPECT_EQ(secret(), std::nullopt);
    // A store file holding just {} counts as empty, as does no file at all. The existence check
    // comes first so that an absent file is not read.
    EXPECT_FALSE(std::filesystem::exists(store_path()) && store_text() != "{}") << store_text();
  }
  std::string engine_reason() { return call("stt_engine_status").body; }

  FakeHttpServer server_;
};

TEST_F(RelayCommandsTest, PairRefusesBadInputBeforeSending) {
  struct Case {
    std::string base_url, code, error;
  };
  const std::string empty_url = "Enter your Vorlis server URL (e.g. http://localhost:4173).";
  const std::vector<Case> cases = {
      {"", "vpcd_1", empty_url},
      {"  //  ", "vpcd_1", empty_url},
      {"http://", "vpcd_1", kSchemeText},  // loses its slashes, then is too short
      {"HTTP://127.0.0.1", "vpcd_1", kSchemeText},
      {"ftp://127.0.0.1", "vpcd_1", kSchemeText},
      {"http://example.com", "vpcd_1", kSchemeText},  // the credential would cross the network in the clear
      {"http://127.0.0.1.example.com", "vpcd_1", kSchemeText},
      {server_.url(), " \t ", "Enter the pairing code from Vorlis (it looks like vpcd_\u2026)."},
  };
  // A refusal must leave RelayHealth alone; starting from degraded makes a stray reset to ready
  // visible.
  set_relay_health(RelayHealth::degraded);
  for (const Case& c : cases) {
    EXPECT_EQ(call("vorlis_sync_pair", pair_args(c.base_url, c.code)), err(c.error)) << c.base_url;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(relay_health(), RelayHealth::degraded);
  expect_nothing_stored();
}

// Follows one successful exchange from padded arguments to the reply, the health, both stores, the
// log and the request itself. Blanks around the address, code, token and tenant are trimmed, so "
// vdvt_tok " is stored as vdvt_tok, and the unknown member x is ignored.
TEST_F(RelayCommandsTest, PairStoresTheExchangedCredential) {
  server_.route("POST", kExchange,
                HttpReply::json(200, R"({"token":" vdvt_tok ","tenant":" Acme ","device":{"name":"Laptop"},"x":1})"));
  // The plaintext credential must vanish from the store once the new one is in the keychain, while
  // tombstone_cursor, which is not part of the pairing, must survive.
  write_store(R"({"device_credential":"vdvt_legacy","tombstone_cursor":"c1"})");
  set_relay_health(RelayHealth::device_unauthorized);

  EXPECT_EQ(call("vorlis_sync_pair", pair_args("  " + server_.url() + "/ ", " vpcd_123 ")),
            ok(R"({"paired":true,"base_url":")" + server_.url() +
               R"(","tenant":"Acme","device_name":"Laptop","needs_repair":false})"));
  EXPECT_EQ(relay_health(), RelayHealth::ready);
  EXPECT_EQ(secret(), "vdvt_tok");
  EXPECT_EQ(store_text(), R"({"device_name":"Laptop","relay_base_url":")" + server_.url() +
                              R"(","tenant":"Acme","tombstone_cursor":"c1"})");
  EXPECT_TRUE(logged(logs_, "vorlis-sync: paired with " + server_.url() + " (tenant 'Acme')"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"code":"vpcd_123"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The exchange is what earns the device its credential, so no key header goes with it, not even
  // the old vdvt_legacy.
  EXPECT_EQ(requests[0].header("x-vorlis-key"), std::nullopt);
}

// Only the token is required. A missing tenant and a name that is a number both become null in the
// reply instead of failing the pairing, and the log shows the tenant as empty quotes.
TEST_F(RelayCommandsTest, PairWithoutTenantOrDeviceStillPairs) {
  server_.route("POST", kExchange, HttpReply::json(200, R"({"token":"vdvt_tok","device":{"name":7}})"));
  EXPECT_EQ(call("vorlis_sync_pair", pair_args(server_.url(), "vpcd_1")),
            ok(R"({"paired":true,"base_url":")" + server_.url() +
               R"(","tenant":null,"device_name":null,"needs_repair":false})"));
  EXPECT_TRUE(logged(logs_, "(tenant '')"));
}

// A failed exchange must leave RelayHealth as it was and store nothing. The 401 here is about the
// pairing code, not the device, so it does not turn the health into device_unauthorized.
TEST_F(RelayCommandsTest, PairReportsEachRefusal) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;  // the whole text, or its start when it ends with "*"
  };
  const std::string base = server_.url();
  // The text names the server but does not quote the token. A line feed in a token would split the
  // HTTP header it is later sent in, so control characters are refused before anything is saved.
  const std::string bad_token = "Pairing response carried a device token with control characters \u2014 is " + base +
                                " really a Vorlis server? Nothing was saved.";
  // The 401 row carries a token that must not be used, because the status already decides the
  // outcome. A JSON number is not converted to text, so 12345 counts as no token. The slow row
  // answers after 8 s against the 2 s limit set below and so ends as unreachable, although its
  // body would be a success.
  const std::vector<Case> cases = {
      {"401", HttpReply::json(401, R"({"token":"vdvt_never_read"})"),
       "Pairing code not accepted. Codes are single-use and expire after 10 minutes \u2014 mint a fresh one in "
       "Vorlis and try again."},
      {"500", HttpReply::text(500, "boom"), "Pairing failed: Vorlis answered HTTP 500."},
      {"not JSON", HttpReply::text(200, "<html>"), "Pairing response was not valid JSON: *"},
      {"no token", HttpReply::json(200, R"({"tenant":"Acme"})"),
       "Pairing response carried no device token \u2014 is " + base + " really a Vorlis server?"},
      {"numeric token", HttpReply::json(200, R"({"token":12345})"),
       "Pairing response carried no device token \u2014 is " + base + " really a Vorlis server?"},
      {"line feed in the token", HttpReply::json(200, R"({"token":"vdvt_a\nX-Other: b"})"), bad_token},
      {"bell in the token", HttpReply::json(200, R"({"token":"vdvt_\u0007b"})"), bad_token},
      {"too slow", HttpReply{.status = 200, .body = R"({"token":"vdvt_x"})", .delay = 8s},
       "Could not reach Vorlis at " + base + ": *"},
  };
  handle().manage(RelaySettings{.pairing_timeout = 2s});  // generous: only "too slow" waits it out
  set_relay_health(RelayHealth::stt_not_provisioned);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("POST", kExchange, c.reply);
    auto reply = call("vorlis_sync_pair", pair_args(base, "vpcd_1"));
    ASSERT_FALSE(reply.ok) << reply.body;
    const std::string& text = reply.body;
    // The star stands for wording from the JSON parser or the network layer that the test does not
    // fix. It is cut off and the rest matched as a prefix, so "Pairing response was not valid
    // JSON: *" accepts any parser message after the colon.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(relay_health(), RelayHealth::stt_not_provisioned);
    expect_nothing_stored();
  }
  auto closed = "http://127.0.0.1:" + std::to_string(quorvel::testing::closed_port());
  auto reply = call("vorlis_sync_pair", pair_args(closed, "vpcd_1"));
  EXPECT_TRUE(reply.body.starts_with("Could not reach Vorlis at " + closed + ": "))
      << reply.body;
}

// The exchange succeeds but the keychain refuses the token. The code is single-use and already
// spent, so the reply has to ask for a new one instead of a plain retry.
TEST_F(RelayCommandsTest, PairWhoseCredentialCannotBeStoredSaysSo) {
  server_.route("POST", kExchange, HttpReply::json(200, R"({"token":"vdvt_tok"})"));
  set_relay_health(RelayHealth::degraded);
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_sync_pair", pair_args(server_.url(), "vpcd_1")),
            err(("credential storage unavailable: " + kUnreachable.message() +
                       " \u2014 nothing was saved. The pairing code was consumed; fix the OS keychain (credential "
                       "storage) and pair again with a new code.")));
  EXPECT_EQ(relay_health(), RelayHealth::degraded);
  keychain().fail_with(std::nullopt);
  expect_nothing_stored();
}

// Setting the relay by hand skips the exchange: both values are stored after trimming, and the
// address loses its two trailing slashes. The old tenant and device name are dropped, since they
// described the previous pairing.
TEST_F(RelayCommandsTest, SetRelayByHand) {
  set_relay_health(RelayHealth::device_unauthorized);
  write_store(R"({"tenant":"Old","device_name":"Box"})");
  EXPECT_EQ(call("vorlis_sync_set_relay", relay_args(" https://v.example.com// ", " vdvt_hand ")), ok("null"));
  EXPECT_EQ(store_text(), R"({"relay_base_url":"https://v.example.com"})");
  EXPECT_EQ(secret(), "vdvt_hand");
  EXPECT_EQ(call("vorlis_sync_get_status"),
            ok(R"({"paired":true,"base_url":"https://v.example.com","tenant":null,"device_name":null,)"
               R"("needs_repair":true})"));  // set by hand leaves RelayHealth

  // Half a pairing is refused, with blanks counted as empty, so a slip in one field cannot wipe
  // what is stored.
  const std::string one_side = "Provide both base_url and credential, or both empty to clear the pairing.";
  EXPECT_EQ(call("vorlis_sync_set_relay", relay_args("https://v", "  ")), err(one_side));
  EXPECT_EQ(call("vorlis_sync_set_relay", relay_args("", "vdvt_x")), err(one_side));
  for (const char* refused : {"ftp://127.0.0.1", "http://example.com", "v.example.com"}) {
    EXPECT_EQ(call("vorlis_sync_set_relay", relay_args(refused, "vdvt_x")), err(kSchemeText)) << refused;
  }
  EXPECT_EQ(secret(), "vdvt_hand");

  // Emptied so that the check for silence below covers the clearing call alone.
  logs_->clear();
  EXPECT_EQ(call("vorlis_sync_set_relay", relay_args("   ", " ")), ok("null"));
  EXPECT_EQ(store_text(), "{}");
  EXPECT_EQ(secret(), std::nullopt);
  // Clearing by hand keeps the health, whereas vorlis_sync_unpair resets it to ready.
  EXPECT_EQ(relay_health(), RelayHealth::device_unauthorized);
  EXPECT_EQ(logs_->text(), "");
}

// Unpairing can be repeated: the second call finds neither address nor credential and still
// succeeds. The cursor is kept because it does not belong to the pairing.
TEST_F(RelayCommandsTest, UnpairTwiceAndAfterAFailure) {
  write_store(R"({"relay_base_url":"https://v","tombstone_cursor":"c1"})");
  set_secret("vdvt_abc");
  set_relay_health(RelayHealth::device_unauthorized);
  EXPECT_EQ(call("vorlis_sync_unpair"), ok("null"));
  EXPECT_EQ(relay_health(), RelayHealth::ready);
  EXPECT_TRUE(logged(logs_, "vorlis-sync: unpaired"));
  EXPECT_EQ(store_text(), R"({"tombstone_cursor":"c1"})");
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(call("vorlis_sync_unpair"), ok("null"));

  set_relay_health(RelayHealth::degraded);
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_sync_unpair"),
            err(("unpaired locally, but the OS keychain was not reachable to remove the token: " +
                       kUnreachable.message())));
  // The error concerns only the token left in the keychain. The local part is done by then, so the
  // health is reset on this path too.
  EXPECT_EQ(relay_health(), RelayHealth::ready);
}

// The reasons have a precedence. With nothing stored and the keychain unreachable, the keychain is
// blamed and not the missing pairing; once it answers, the not-paired text appears; RelayHealth
// picks the text only when address and credential are both there.
TEST_F(RelayCommandsTest, EngineStatusTable) {
  keychain().fail_with(kUnreachable);
  // The raw string ends at its first closing parenthesis followed by a quote, so its text stops
  // right after the opening parenthesis and the keychain message lands inside the brackets.
  EXPECT_EQ(engine_reason(),
            R"({"available":false,"reason":"credential storage unavailable ()" + kUnreachable.message() +
                ") \u2014 recording still works; pairing and transcription resume once the OS keychain is "
                "accessible\"}");
  keychain().fail_with(std::nullopt);
  EXPECT_EQ(engine_reason(),
            "{\"available\":false,\"reason\":\"not paired with Vorlis \u2014 recording works; transcription "
            "queues until pairing\"}");

  store()->set("relay_base_url", "https://v");
  set_secret("vdvt_abc");
  // Available does not mean healthy: degraded still reports true, whereas stt_not_provisioned and
  // device_unauthorized report false.
  const std::vector<std::pair<RelayHealth, std::string>> rows = {
      {RelayHealth::degraded,
       "{\"available\":true,\"reason\":\"paired; last live session degraded \u2014 transcription queues to "
       "catch-up\"}"},
      {RelayHealth::stt_not_provisioned,
       "{\"available\":false,\"reason\":\"paired, but transcription isn't configured on your Vorlis server yet "
       "\u2014 recordings stay on this device and transcribe once it's enabled\"}"},
      {RelayHealth::device_unauthorized,
       "{\"available\":false,\"reason\":\"paired, but Vorlis no longer accepts this device's credential (it may "
       "have been revoked) \u2014 disconnect and pair again with a new code\"}"},
      {RelayHealth::ready, "{\"available\":true,\"reason\":\"ready \u2014 managed transcription via Vorlis\"}"},
  };
  for (const auto& [health, reply] : rows) {
    set_relay_health(health);
    EXPECT_EQ(engine_reason(), reply);
  }
}

TEST_F(RelayCommandsTest, EngineStatusReportsAStoreErrorAsCredentialStorage) {
  block_store_file();
  auto reason = engine_reason();
  EXPECT_TRUE(reason.starts_with(R"({"available":false,"reason":"credential storage unavailable (settings store: )"))
      << reason;
}

class CalendarTest : public RelayCommandsTest {
 protected:
  // Stores both halves of a pairing without the pair command, so server_.requests() holds calendar
  // requests alone and RelayHealth is not reset.
  void pair() {
    store()->set("relay_base_url", server_.url());
    set_secret("vdvt_cal");
  }
};

// The value of result is handed on as JSON whatever its type; a reply without it, or one that is
// not an object, becomes null. The status is judged first, so the empty list in the 401 row is not
// returned. Keys are written in sorted order, which is why a comes before b in the answer.
TEST_F(CalendarTest, AnswersTheResultUnchanged) {
  pair();
  set_relay_health(RelayHealth::degraded);
  struct Case {
    HttpReply reply;
    shell::testing::Reply answer;
  };
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"result":[]})"), ok("[]")},
      {HttpReply::json(200, R"({})"), ok("null")},
      {HttpReply::json(200, R"({"result":{"b":[1,{"z":null}],"a":"x"},"other":1})"),
       ok(R"({"a":"x","b":[1,{"z":null}]})")},
      {HttpReply::json(200, R"([1])"), ok("null")},
      {HttpReply::json(401, R"({"result":[]})"), err("device token rejected (revoked?) \u2014 re-pair with Vorlis")},
      {HttpReply::json(403, "{}"), err("this device is not allowed to read calendar meetings")},
      {HttpReply::text(500, "oops"), err("Vorlis answered HTTP 500")},
  };
  for (const Case& c : cases) {
    server_.route("POST", kMeetings, c.reply);
    EXPECT_EQ(call("vorlis_sync_list_meetings"), c.answer) << c.reply.status << " " << c.reply.body;
  }
  EXPECT_EQ(relay_health(), RelayHealth::degraded);  // a 401 here is only reported

  server_.route("POST", kMeetings, HttpReply::text(200, "not json"));
  auto reply = call("vorlis_sync_list_meetings");
  EXPECT_TRUE(!reply.ok && reply.body.starts_with("bad response from Vorlis: ")) << reply;
}

TEST_F(CalendarTest, SendsTheKeyAndASevenDayWindow) {
  pair();
  server_.route("POST", kMeetings, HttpReply::json(200, R"({"result":[]})"));
  // Taken before the call, so the time used inside it is the same or a little later, well within
  // the tolerance below.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_EQ(call("vorlis_sync_list_meetings"), ok("[]"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-vorlis-key"), "vdvt_cal");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  const std::string until = body->find("args")->find("until")->as_string();
  EXPECT_EQ(requests[0].body, R"({"args":{"limit":100,"until":")" + until + R"("}})");
  // Within a minute of now + 7 days, in whole seconds with "Z".
  int64_t expected = now.count() + 604800;
  // The 604800 seconds are 7 times 86400. Formatting the 121 candidate seconds and comparing text
  // avoids parsing until, and it pins the format too, since another spelling of the same instant
  // would match none of them.
  bool near = false;
  for (int64_t s = expected - 60; s <= expected + 60 && !near; ++s) near = time::format_utc_whole_seconds(s) == until;
  EXPECT_TRUE(near) << until;
}

// An unreachable keychain is reported as such, because whether a credential exists cannot be known
// then. A stored address that breaks the transport rule fails with the same opening words as an
// allowed address where nobody listens, so the caller sees one kind of failure for both.
TEST_F(CalendarTest, SendsNothingWithoutAUsablePairing) {
  EXPECT_EQ(call("vorlis_sync_list_meetings"), err("not paired with Vorlis"));
  keychain().fail_with(kUnreachable);
  EXPECT_EQ(call("vorlis_sync_list_meetings"), err(("credential storage unavailable: " + kUnreachable.message())));
  keychain().fail_with(std::nullopt);
  // An address stored before the transport rule, e.g. by an older version.
  store()->set("relay_base_url", "http://example.com");
  set_secret("vdvt_cal");
  auto reply = call("vorlis_sync_list_meetings");
  EXPECT_TRUE(!reply.ok && reply.body.starts_with("Vorlis unreachable: ")) << reply;
  EXPECT_TRUE(server_.requests().empty());

  std::filesystem::remove(store_path());
  auto closed = "http://127.0.0.1:" + std::to_string(quorvel::testing::closed_port());
  store()->set("relay_base_url", closed);
  reply = call("vorlis_sync_list_meetings");
  EXPECT_TRUE(!reply.ok && reply.body.starts_with("Vorlis unreachable: ")) << reply;
}

// The credential and the pairing code reach no log line, error text, reply
// or store file, whichever path they take.
TEST_F(CalendarTest, SecretsStayOutOfLogsRepliesAndTheStoreFile) {
  const std::string token = "vdvt_SENTINEL_TOKEN_7f3a";
  const std::string code = "vpcd_SENTINEL_CODE_91b2";
  std::vector<shell::testing::Reply> replies;
  auto pair_with = [&](HttpReply reply) {
    server_.route("POST", kExchange, std::move(reply));
    replies.push_back(call("vorlis_sync_pair", pair_args(server_.url(), code)));
  };
  handle().manage(RelaySettings{.pairing_timeout = 2s});  // generous: only "too slow" waits it out
  pair_with(HttpReply::json(401, "{}"));
  pair_with(HttpReply::json(500, "{}"));
  // The JSON breaks off inside the token, where a parser message quoting its input would leak it.
  pair_with(HttpReply::text(200, R"({"token":")" + token));  // cut off
  pair_with(HttpReply{.status = 200, .body = "{}", .delay = 1s});
  keychain().fail_with(kUnreachable);
  pair_with(HttpReply::json(200, R"({"token":")" + token + R"("})"));
  keychain().fail_with(std::nullopt);
  pair_with(HttpReply::json(200, R"({"token":")" + token + R"(","tenant":"Acme"})"));
  replies.push_back(call("vorlis_sync_get_status"));
  replies.push_back(call("stt_engine_status"));
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{{200, "{\"result\":1}"}, {401, "{}"},
                                                                     {500, "{}"}, {200, "x"}}) {
    server_.route("POST", kMeetings, HttpReply::json(status, body));
    replies.push_back(call("vorlis_sync_list_meetings"));
  }
  replies.push_back(call("vorlis_sync_set_relay", relay_args("ftp://127.0.0.1", token)));
  replies.push_back(call("vorlis_sync_set_relay", relay_args(server_.url(), token)));
  store()->set("device_credential", token);  // as an older version left it
  replies.push_back(call("vorlis_sync_get_status"));
  keychain().fail_with(kUnreachable);
  replies.push_back(call("vorlis_sync_set_relay", relay_args(server_.url(), token)));
  // Clears the store but cannot remove the token, which is why the keychain still holds it at the
  // check below.
  replies.push_back(call("vorlis_sync_unpair"));
  keychain().fail_with(std::nullopt);
  ASSERT_EQ(secret(), token);  // the pairing did go through the paths above
  const std::string stored = store_text();
  replies.push_back(call("vorlis_sync_unpair"));

  for (const auto& r : replies) {
    EXPECT_EQ(r.body.find("SENTINEL"), std::string::npos) << r;
  }
  EXPECT_EQ(logs_->text().find("SENTINEL"), std::string::npos) << logs_->text();
  EXPECT_EQ(stored.find("SENTINEL"), std::string::npos) << stored;
  EXPECT_EQ(store_text().find("SENTINEL"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::stt_engine
