// The settings page's commands through the real dispatcher, on a database
// file made by the real first-launch command, with keys in the in-memory
// credential store (and once in a real keyring in a private session).
#include "api/settings_commands.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/manager.h"
#include "json/json.h"
#include "shell/dispatch_harness.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/private_session.h"
#include "support/sql.h"
#include "support/log_expect.h"

namespace quorvel::api {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;
using quorvel::testing::FakeHttpServer;

// Tells the inner run, started in a private session, from the ordinary one. The memory store is
// chosen while static variables are initialised, so the environment is set before the first test
// builds its harness.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_SETTINGS_KEYRING_INSIDE"};
// The inner keyring run keeps the real Secret Service.
[[maybe_unused]] const bool kMemoryKeychain =
    kSession.inside() || ::setenv("QUORVEL_KEYCHAIN", "memory", 1) == 0;

// A distinctive key that can be searched for in logs and on disk without matching anything else.
constexpr const char* kSentinel = "sk-SENTINEL-5ab";
// The shared start of the replies that refuse a provider name or report stored JSON that cannot be
// read through the model configuration.
constexpr const char* kInvalid = "encountered unexpected or invalid data: ";

class SettingsTest : public ::testing::Test {
 protected:
  // The commands need a database, so each test starts by making a new one, which already holds
  // default settings.
  void SetUp() override { ASSERT_EQ(call("initialize_fresh_database"), ok("null")); }
  Reply call(const std::string& command, const std::string& payload = "{}") {
    return harness_.call(command, payload);
  }
  // Gives the tests the same database that the commands use, so they can damage rows or look at
  // columns behind the commands' backs.
  const database::Pool& pool() { return harness_.handle().try_state<database::AppState>()->db_manager.pool(); }
  void sql(const std::string& text) { quorvel::testing::run_sql(pool(), text); }
  // Reads one column of the row with id 1, the row these settings live in. An SQL NULL comes back
  // as the text NULL.
  std::string column(const std::string& table, const std::string& name) {
    return quorvel::testing::query_text(pool(), "SELECT " + name + " FROM " + table + " WHERE id='1'");
  }
  // Any extra text is placed just before the closing brace, so it has to begin with a comma.
  // Without it the payload has neither a key nor an Ollama endpoint, and leaving out the endpoint
  // has an effect of its own: the stored one is cleared.
  Reply save_model(const std::string& provider, const std::string& extra = "") {
    return call("api_save_model_config", R"({"provider":")" + provider +
                                             R"(","model":"m1","whisperModel":"w1")" + extra + "}");
  }
  // Every file of the application data folder (the database, its -wal).
  void expect_no_sentinel_on_disk() {
    EXPECT_TRUE(testing::files_holding(harness_.dir(), kSentinel).empty());
  }

  shell::testing::DispatchHarness harness_;
};

constexpr const char* kSaved = R"({"message":"Model configuration saved successfully","status":"success"})";
constexpr const char* kTranscriptSaved =
    R"({"message":"Transcript configuration saved successfully","status":"success"})";

TEST_F(SettingsTest, ModelConfigAnswersTheKeyOfEachKindOfProvider) {
  // These are the defaults from the first launch, read before anything is saved.
  EXPECT_EQ(call("api_get_model_config"),
            ok(R"({"provider":"vorlis","model":"vorlis","whisperModel":"large-v3","apiKey":null,"ollamaEndpoint":null})"));
  // The two commands differ for providers without a key column: the configuration says null, while
  // the key command says an empty string. For providers with a column and nothing saved, both give
  // an empty string.
  const struct {
    std::string provider, api_key_json, get_api_key;
  } cases[] = {
      {"openai", R"("")", R"("")"},        // a key column, nothing saved
      {"claude", R"("")", R"("")"},
      {"mistral", R"("")", R"("")"},
      {"builtin-ai", "null", R"("")"},      // no key at all
      {"custom-openai", "null", R"("")"},   // its key lives with the endpoint
      {"azure-openai", "null", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ASSERT_EQ(save_model(c.provider, R"(,"ollamaEndpoint":"http://h:1")"), ok(kSaved));
    EXPECT_EQ(call("api_get_model_config"),
              ok(R"({"provider":")" + c.provider + R"(","model":"m1","whisperModel":"w1","apiKey":)" +
                 c.api_key_json + R"(,"ollamaEndpoint":"http://h:1"})"));
    EXPECT_EQ(call("api_get_api_key", R"({"provider":")" + c.provider + R"("})"), ok(c.get_api_key));
  }
  // With the row gone the configuration is null, but a key request still answers an empty string.
  sql("DELETE FROM settings");
  EXPECT_EQ(call("api_get_model_config"), ok("null"));
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"openai"})"), ok(R"("")"));
  // Provider names are matched with their letter case, so Claude is unknown although claude is
  // accepted.
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"Claude"})"), err(std::string(kInvalid) + "Invalid provider: Claude"));
}

TEST_F(SettingsTest, SavingKeepsKeysClearsTheEndpointAndNeverLogsTheKey) {
  // The capture starts before the first save and stays open to the end, so the check for the key
  // covers each save and read in between.
  log::ScopedCapture logs;
  ASSERT_EQ(save_model("openai", std::string(R"(,"apiKey":")") + kSentinel +
                                     R"(","ollamaEndpoint":"https://user:pw@h:1/x?token=t")"),
            ok(kSaved));
  EXPECT_TRUE(logged(logs, "ollamaEndpoint=Some(\"https://h:1/x\")"));
  ASSERT_EQ(save_model("openai", R"(,"apiKey":"")"), ok(kSaved));  // an empty key keeps the stored one
  // The second save sent an empty key, yet the first one is still returned, so an empty key cannot
  // be used to erase a stored one.
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"openai"})"), ok(std::string("\"") + kSentinel + "\""));
  EXPECT_EQ(column("settings", "ollamaEndpoint"), "NULL");  // absent: cleared
  EXPECT_EQ(column("settings", "openaiApiKey"), "NULL");    // the key is in the credential store
  // Providers that keep no key column store nothing, and succeed.
  for (const char* provider : {"vorlis", "custom-openai", "azure-openai"}) {
    // The key is dropped without an error. The value other must not end up under a different
    // provider, which the next read of the openai key confirms.
    ASSERT_EQ(save_model(provider, R"(,"apiKey":"other")"), ok(kSaved));
  }
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"openai"})"), ok(std::string("\"") + kSentinel + "\""));
  EXPECT_FALSE(logged(logs, kSentinel));
  EXPECT_FALSE(logged(logs, "Detaching sidecar manager"));  // no manager in the slot
  expect_no_sentinel_on_disk();
}

TEST_F(SettingsTest, AnUnknownProviderIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(save_model("openai"), ok(kSaved));
  // Tried without and with a key, because the name has to be refused even when there is no key to
  // store.
  for (const std::string& extra : {std::string(), std::string(R"(,"apiKey":"k")")}) {
    EXPECT_EQ(save_model("anthropic", extra), err(std::string(kInvalid) + "Invalid provider: anthropic"));
  }
  // The row still names openai, so the refusal came before the update and not after it.
  EXPECT_EQ(column("settings", "provider"), "openai");
  EXPECT_TRUE(call("api_get_model_config").ok);

  // The transcript settings have a table of their own, and the same rule holds there: deepgram
  // survives the refused save.
  ASSERT_EQ(call("api_save_transcript_config", R"({"provider":"deepgram","model":"nova"})"), ok(kTranscriptSaved));
  EXPECT_EQ(call("api_save_transcript_config", R"({"provider":"whisper","model":"x","apiKey":"k"})"),
            err(std::string(kInvalid) + "Invalid provider: whisper"));
  EXPECT_EQ(column("transcript_settings", "provider"), "deepgram");
}

TEST_F(SettingsTest, AFailedKeyWriteLeavesTheOldConfiguration) {
  ASSERT_EQ(save_model("openai", R"(,"apiKey":"old")"), ok(kSaved));
  // A column of the key's upsert is gone, so the key write fails.
  sql("ALTER TABLE settings RENAME COLUMN groqApiKey TO gone");
  auto reply = save_model("groq", R"(,"apiKey":"new")");
  EXPECT_FALSE(reply.ok);
  // The configuration and its key are saved together or not at all. Had the row been kept without
  // the key, the provider would now read groq.
  EXPECT_EQ(column("settings", "provider"), "openai");
  EXPECT_EQ(column("settings", "model"), "m1");
}

TEST_F(SettingsTest, TranscriptConfigAnswersAndStoresKeysPerProvider) {
  // A provider without a key, like the default one here, answers null for it.
  EXPECT_EQ(call("api_get_transcript_config"),
            ok(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})"));
  ASSERT_EQ(call("api_save_transcript_config", R"({"provider":"deepgram","model":"nova"})"), ok(kTranscriptSaved));
  // Deepgram does take a key and none is saved yet, so the answer is an empty string instead of
  // null.
  EXPECT_EQ(call("api_get_transcript_config"), ok(R"({"provider":"deepgram","model":"nova","apiKey":""})"));
  // The same provider name is saved in both settings with different keys. The two reads below must
  // give tk for transcripts and sk for the model, which shows that neither save overwrites the
  // other.
  ASSERT_EQ(call("api_save_transcript_config", R"({"provider":"openai","model":"w","apiKey":"tk"})"),
            ok(kTranscriptSaved));
  ASSERT_EQ(save_model("openai", R"(,"apiKey":"sk")"), ok(kSaved));
  EXPECT_EQ(call("api_get_transcript_api_key", R"({"provider":"openai"})"), ok(R"("tk")"));
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"openai"})"), ok(R"("sk")"));
  // Parakeet keeps no key, so the x is dropped, the save succeeds and the read gives an empty
  // string.
  ASSERT_EQ(call("api_save_transcript_config", R"({"provider":"parakeet","model":"p","apiKey":"x"})"),
            ok(kTranscriptSaved));
  EXPECT_EQ(call("api_get_transcript_api_key", R"({"provider":"parakeet"})"), ok(R"("")"));
  EXPECT_EQ(call("api_get_transcript_api_key", R"({"provider":"elevenlabs"})"),
            err(std::string(kInvalid) + "Invalid provider: elevenlabs"));
  sql("DELETE FROM transcript_settings");
  EXPECT_EQ(call("api_get_transcript_config"), ok("null"));
  // As with the model settings, a missing row means no key and is not an error.
  EXPECT_EQ(call("api_get_transcript_api_key", R"({"provider":"groq"})"), ok(R"("")"));
}

// Builds the arguments for saving an endpoint. The extra fields follow the model's closing quote,
// so they too begin with a comma. Values are not escaped and must not contain quotes.
std::string custom(const std::string& endpoint, const std::string& model, const std::string& extra = "") {
  return R"({"endpoint":")" + endpoint + R"(","model":")" + model + "\"" + extra + "}";
}

TEST_F(SettingsTest, CustomEndpointValidationInOrder) {
  const struct {
    std::string payload, error;
  } cases[] = {
      {custom("   ", " "), "Endpoint URL is required"},
      {custom("ftp://x", " "), "Model name is required"},
      {custom(" https://x", "m"), "Endpoint must start with http:// or https://"},
      {custom("HTTPS://x", "m"), "Endpoint must start with http:// or https://"},
      {custom("https://x", "m", R"(,"temperature":2.01,"topP":5,"maxTokens":0)"),
       "Temperature must be between 0.0 and 2.0"},
      {custom("https://x", "m", R"(,"topP":-0.1,"maxTokens":0)"), "Top P must be between 0.0 and 1.0"},
      {custom("https://x", "m", R"(,"maxTokens":0)"), "Max tokens must be at least 1"},
      {custom("https://x", "m", R"(,"maxTokens":-5)"), "Max tokens must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call("api_save_custom_openai_config", c.payload), err(c.error));
  }
  // After all the refusals there is still no stored endpoint, so no check runs after a write.
  EXPECT_EQ(call("api_get_custom_openai_config"), ok("null"));
  // A fraction fails while the arguments are being decoded, before the range checks. That is why
  // the text names the argument, whereas -5 decodes and is then refused as too small.
  auto fraction = call("api_save_custom_openai_config", custom("https://x", "m", R"(,"maxTokens":5.0)"));
  EXPECT_TRUE(fraction.body.starts_with("invalid args `maxTokens`")) << fraction.body;
}

TEST_F(SettingsTest, CustomEndpointIsStoredTrimmedWithItsKeyInTheStore) {
  // Removing the default row forces the save below to create one.
  sql("DELETE FROM settings");
  log::ScopedCapture logs;
  // The endpoint and the model are trimmed but the key keeps its outer spaces. A temperature of
  // 2.0 is the top of the range and allowed. A top P of -0.0 passes because it is not less than
  // zero, and it keeps its sign when read back.
  ASSERT_EQ(call("api_save_custom_openai_config",
                 custom("https://h/v1  ", " m ",
                        std::string(R"(,"apiKey":" )") + kSentinel +
                            R"( ","temperature":2.0,"topP":-0.0,"maxTokens":7)")),
            ok(R"({"message":"Custom OpenAI configuration saved successfully","status":"success"})"));
  EXPECT_EQ(call("api_get_custom_openai_config"),
            ok(std::string(R"({"endpoint":"https://h/v1","apiKey":" )") + kSentinel +
               R"( ","model":"m","maxTokens":7,"temperature":2.0,"topP":-0.0})"));
  EXPECT_EQ(column("settings", "provider"), "custom-openai");  // a first save creates the row
  // The key saved with the endpoint is also what the general key command returns for this
  // provider.
  EXPECT_EQ(call("api_get_api_key", R"({"provider":"custom-openai"})"),
            ok(std::string(R"(" )") + kSentinel + R"( ")"));
  EXPECT_FALSE(logged(logs, kSentinel));
  expect_no_sentinel_on_disk();

  // A blank key is stored as none; an existing row keeps its provider.
  ASSERT_EQ(save_model("openai"), ok(kSaved));
  // Three spaces count as no key, so null is stored in place of the earlier one. The numbers left
  // out of this save become null as well and do not keep their old values.
  ASSERT_TRUE(call("api_save_custom_openai_config", custom("http://h", "m", R"(,"apiKey":"   ")")).ok);
  EXPECT_EQ(call("api_get_custom_openai_config"),
            ok(R"({"endpoint":"http://h","apiKey":null,"model":"m","maxTokens":null,"temperature":null,"topP":null})"));
  EXPECT_EQ(column("settings", "provider"), "openai");

  // From here on the stored endpoint text is not valid JSON. Each command that reads it must
  // report that instead of answering as if no endpoint were set.
  sql("UPDATE settings SET customOpenAIConfig = '{broken'");
  for (const char* command : {"api_get_custom_openai_config", "api_get_api_key"}) {
    // Both commands get the same payload. The provider matters to the key command, and the other
    // one works without it.
    auto reply = call(command, R"({"provider":"custom-openai"})");
    EXPECT_NE(reply.body.find("Invalid JSON in customOpenAIConfig: "), std::string::npos) << reply.body;
  }
  // Saving does not parse the broken text, so it succeeds. Reading the configuration for
  // azure-openai does parse it, and fails.
  ASSERT_EQ(save_model("azure-openai"), ok(kSaved));
  auto model = call("api_get_model_config");
  EXPECT_TRUE(model.body.starts_with(std::string(kInvalid) + "Invalid JSON in customOpenAIConfig: ")) << model.body;
}

// ---- the connection test ----

std::string test_payload(const std::string& endpoint, const std::string& extra = "") {
  return R"({"endpoint":")" + endpoint + R"(","model":"m")" + extra + "}";
}

TEST(ConnectionTest, JudgesTheRepliesOfTheEndpoint) {
  using quorvel::testing::Reply;
  // A reply that is valid JSON but has the wrong shape gets this one text, whichever part is
  // missing.
  const std::string incompatible =
      "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or "
      "'message.content' / 'message.reasoning_content' field.";
  // A reply passes when its first choice has a message with either of the two fields, and the
  // field's presence is enough: a null content is accepted. An empty list of choices or a plain
  // text field is not. A status of 201 passes like 200 and is reported as received, while an error
  // status is reported with its body and its shape is not judged.
  const struct {
    Reply reply;
    bool ok;
    std::string answer;
  } cases[] = {
      {Reply::json(200, R"({"choices":[{"message":{"content":null}}]})"), true,
       R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})"},
      {Reply::json(201, R"({"choices":[{"message":{"content":"hi"}}]})"), true,
       R"({"http_status":201,"message":"Connection successful and response validated","status":"success"})"},
      {Reply::json(200, R"({"choices":[{"message":{"reasoning_content":"..."}}]})"), true,
       R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})"},
      {Reply::json(200, R"({"choices":[]})"), false, incompatible},
      {Reply::json(200, R"({"choices":[{"text":"x"}]})"), false, incompatible},
      {Reply::text(401, "denied"), false, "Connection failed with status 401 Unauthorized: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeHttpServer server;
    server.route("POST", "/v1/chat/completions", c.reply);
    // The slashes at the end are removed before the path is added, so /v1/// becomes
    // /v1/chat/completions, the one route this server has.
    auto answer = test_custom_openai_connection(server.url("/v1///"), std::nullopt, "m", {});
    if (c.ok) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(json::to_text(*answer), c.answer);
    } else {
      EXPECT_EQ(answer.error(), c.answer);
    }
  }
  FakeHttpServer plain;
  // An endpoint without a path gets the same suffix directly after the port.
  plain.route("POST", "/chat/completions", Reply::text(200, "ok"));
  auto not_json = test_custom_openai_connection(plain.url(), std::nullopt, "m", {});
  EXPECT_TRUE(not_json.error().starts_with("Endpoint is reachable but returned invalid JSON: ")) << not_json.error();
  // The body is quoted at the end of the error, so the user can see what the server sent instead
  // of JSON.
  EXPECT_TRUE(not_json.error().ends_with(". Response: ok")) << not_json.error();
}

// Each failure keeps its text and names its cause: the connection's own
// error, or the time bound that ended the exchange (also once the reply's
// head had come: a reply cut short is not judged as JSON).
TEST(ConnectionTest, SendFailuresAreClassed) {
  // Nothing listens on this port, so the connection is refused at once and no time limit is
  // involved.
  const std::string refused = test_custom_openai_connection(
      "http://127.0.0.1:" + std::to_string(testing::closed_port()), std::nullopt, "m", {}).error();
  EXPECT_TRUE(refused.starts_with("Could not connect to endpoint. Please verify the URL is correct and the server is "
                                  "running. (Failed to connect to 127.0.0.1 port "))
      << refused;
  FakeHttpServer silent;
  testing::Reply hang;
  // This reply does not come at all, so only the 200 millisecond limit can end the call.
  hang.hang = true;
  silent.route("POST", "/chat/completions", hang);
  // Just the start of the text is compared. It stops at the open bracket because what follows is
  // the connection's own wording.
  const std::string bound = "Connection timed out. Please check the endpoint URL. (no complete reply within the 200 "
                            "milliseconds limit (";
  const std::string timed_out =
      test_custom_openai_connection(silent.url(), std::nullopt, "m", {std::chrono::milliseconds(200)}).error();
  EXPECT_TRUE(timed_out.starts_with(bound)) << timed_out;
  testing::Reply cut;
  // Here the body begins and then stalls in the middle of an object. The text must still be the
  // one about the time limit, since the fragment would otherwise be reported as invalid JSON.
  cut.chunks = {{std::chrono::milliseconds(0), "{\"choices\":"}};
  cut.end = testing::Reply::End::Stall;
  silent.route("POST", "/chat/completions", cut);
  const std::string stalled =
      test_custom_openai_connection(silent.url(), std::nullopt, "m", {std::chrono::milliseconds(200)}).error();
  EXPECT_TRUE(stalled.starts_with(bound)) << stalled;
  // The test applies the same case-sensitive scheme rule, with the same text, as saving does.
  EXPECT_EQ(test_custom_openai_connection("HTTP://x", std::nullopt, "m", {}).error(),
            "Endpoint must start with http:// or https://");
  // A key with a line break never reaches the wire; the error names no value.
  FakeHttpServer server;
  // The line break would end the header early and turn the rest of the key into a header of its
  // own.
  auto broken = test_custom_openai_connection(server.url(), std::string("a\r\nX-Injected: ") + kSentinel, "m", {});
  EXPECT_TRUE(broken.error().starts_with("Connection failed: ")) << broken.error();
  EXPECT_EQ(broken.error().find(kSentinel), std::string::npos);
  // The call has to fail before sending, so the server must have seen no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnectionTest, TheRequestOnTheWire) {
  // A key of spaces is treated like no key, and no header is sent. A key with other characters
  // goes out untrimmed: with the space after Bearer, the key k padded by one space on each side
  // gives two spaces before it and one after.
  for (const auto& [key, authorization] : {std::pair<std::optional<std::string>, std::string>{"  ", ""},
                                           {std::nullopt, ""},
                                           {" k ", "Authorization: Bearer  k \r\n"}}) {
    // The raw server keeps the request's exact bytes, so the order and spelling of the headers can
    // be compared. Its reply of {} has no choices and would be judged incompatible, which is why
    // the result is dropped.
    testing::RawHttpServer raw({.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    (void)test_custom_openai_connection(raw.url("/v1/"), key, "m\"1", {});
    // Waiting is asserted because the next check reads the first request, which must exist by
    // then.
    ASSERT_TRUE(raw.wait_for_requests(1, std::chrono::seconds(5)));
    // The request asks for five tokens at most. Its keys are sorted, and the quote in the model
    // name is escaped. Since the length header is computed from this text, a change to the body
    // has to be made here alone.
    const std::string body = R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"m\"1"})";
    EXPECT_EQ(raw.requests().at(0), "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(raw.port()) + "\r\nContent-Type: application/json\r\n" +
                                        authorization + "Content-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body);
  }
}

TEST_F(SettingsTest, TheConnectionTestThroughTheDispatcher) {
  FakeHttpServer server;
  // An empty content string is enough, as the field only has to be present.
  server.route("POST", "/v1/chat/completions", testing::Reply::json(200, R"({"choices":[{"message":{"content":""}}]})"));
  // The payload has no key, so the command must accept the argument's absence. The answer is the
  // same as from the direct call.
  EXPECT_EQ(call("api_test_custom_openai_connection", test_payload(server.url("/v1"))),
            ok(R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})"));
}

// ---- a real keyring ----

TEST(SettingsKeyringRunner, RunsTheRoundTripInAPrivateSession) {
  // Without this guard the inner run could start a further session of its own.
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  // The dot in the filter selects the suite below but not this runner, whose suite name goes on
  // after SettingsKeyring.
  kSession.run("SettingsKeyring.*");
}

TEST(SettingsKeyring, KeysRoundTripThroughTheSecretService) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside a private session";
  // This test is outside the fixture and therefore makes its own harness and database.
  shell::testing::DispatchHarness harness;
  ASSERT_EQ(harness.call("initialize_fresh_database"), ok("null"));
  ASSERT_EQ(harness.call("api_save_model_config",
                         std::string(R"({"provider":"groq","model":"m","whisperModel":"w","apiKey":")") + kSentinel +
                             R"("})"),
            ok(kSaved));
  // A second key under another provider, from the transcript settings, shares the keyring with the
  // first. Both reads must return their own value.
  ASSERT_EQ(harness.call("api_save_transcript_config", R"({"provider":"deepgram","model":"n","apiKey":"dg-key"})"),
            ok(kTranscriptSaved));
  EXPECT_EQ(harness.call("api_get_api_key", R"({"provider":"groq"})"), ok(std::string("\"") + kSentinel + "\""));
  EXPECT_EQ(harness.call("api_get_transcript_config"), ok(R"({"provider":"deepgram","model":"n","apiKey":"dg-key"})"));
  // Even with a real keyring, the key must not be found in the files of the data folder.
  EXPECT_TRUE(testing::files_holding(harness.dir(), kSentinel).empty());
}

}  // namespace
}  // namespace quorvel::api
