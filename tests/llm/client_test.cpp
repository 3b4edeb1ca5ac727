/*
 * Drives the chat client end to end against local HTTP servers: from an LlmCompletionRequest,
 * through address, headers and body, to the trimmed answer or error text. Raw servers compare the
 * exact bytes sent; fake ones serve canned, slow or echoing replies. Stop tokens, time limits and
 * reply limits are exercised with real waits, and captured logs and errors are searched for the
 * key. Servers keep their requests for a whole test, so checks count upward from earlier calls.
 * The Vorlis route is tested through the client and by direct calls.
 */
#include "llm/client.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/log_expect.h"

namespace quorvel::llm {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::Chunk;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawReply;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;

// An unmistakable key that tests search for in logs, errors and answers; finding it there means
// the client has let it out.
constexpr std::string_view kClientKeySentinel = "sk-SENTINEL-7f3a9c";

// Listed in enumerator order: NamesFollowTheVariants compares each position with the numeric
// value, so a new provider has to go into the same place here and in the table of names.
std::vector<LLMProvider> all_providers() {
  return {LLMProvider::OpenAI,     LLMProvider::Claude,  LLMProvider::Groq,        LLMProvider::Ollama,
          LLMProvider::OpenRouter, LLMProvider::BuiltInAI, LLMProvider::CustomOpenAI, LLMProvider::Gemini,
          LLMProvider::Mistral,    LLMProvider::AzureOpenAI, LLMProvider::Vorlis};
}

// Every provider address pointed at one base.
LlmClientSettings settings_at(const std::string& base) {
  LlmClientSettings s;
  for (std::string& url : s.addresses.base_urls) url = base;
  return s;
}

// Builds the reply by hand for RawHttpServer. Content-Length is the body's size in bytes and tells
// the client where the reply ends, so it has to match exactly.
std::string raw_reply(int status, std::string_view reason, std::string_view body) {
  return quorvel::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                         reason, body.size(), body);
}

// Satisfies both the chat-completions and the Claude reply decoders.
constexpr std::string_view kEitherReply =
    R"({"choices":[{"message":{"content":" from choices\n"}}],"content":[{"text":"\tfrom content "}]})";

// A JSON reply whose head comes at once and whose body follows a byte per
// `gap`.
Reply trickled(std::string_view body, std::chrono::milliseconds gap) {
  // Each byte becomes a chunk of its own with its own delay, so the reply takes about body.size()
  // * gap in all. The length is announced up front, which lets the client know that more is still
  // to come.
  Reply reply;
  reply.content_type = "application/json";
  for (char c : body) reply.chunks.push_back({gap, std::string(1, c)});
  reply.length = body.size();
  return reply;
}

TEST(LlmProviderTest, ParsesStoredTexts) {
  struct Case {
    std::string text;
    std::optional<LLMProvider> expected;
  };
  // Matching ignores case but doesn't trim, so a blank at either end is refused. Several spellings
  // lead to one provider, for example "localllama" and "Local-Llama" to BuiltInAI, but "anthropic"
  // is not accepted for Claude. The error repeats the text as it was given.
  std::vector<Case> cases = {
      {"openai", LLMProvider::OpenAI},
      {"OpenAI", LLMProvider::OpenAI},
      {"OPENAI", LLMProvider::OpenAI},
      {"claude", LLMProvider::Claude},
      {"groq", LLMProvider::Groq},
      {"ollama", LLMProvider::Ollama},
      {"openrouter", LLMProvider::OpenRouter},
      {"builtin-ai", LLMProvider::BuiltInAI},
      {"localllama", LLMProvider::BuiltInAI},
      {"Local-Llama", LLMProvider::BuiltInAI},
      {"custom-openai", LLMProvider::CustomOpenAI},
      {"gemini", LLMProvider::Gemini},
      {"mistral", LLMProvider::Mistral},
      {"Azure", LLMProvider::AzureOpenAI},
      {"azure-openai", LLMProvider::AzureOpenAI},
      {"VORLIS", LLMProvider::Vorlis},
      {"anthropic", std::nullopt},
      {" openai", std::nullopt},
      {"openai ", std::nullopt},
      {"", std::nullopt},
      {"builtin_ai", std::nullopt},
      {"built-in-ai", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_llm_provider(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "Unsupported LLM provider: " + c.text);
    }
  }
}

TEST(LlmProviderTest, NamesFollowTheVariants) {
  std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"OpenAI", "OpenAI"},         {"Claude", "Claude"},
      {"Groq", "Groq"},             {"Ollama", "Ollama"},
      {"OpenRouter", "OpenRouter"}, {"Built-in AI", "BuiltInAI"},
      {"Custom OpenAI", "CustomOpenAI"}, {"Gemini", "Gemini"},
      {"Mistral", "Mistral"},       {"Azure OpenAI", "AzureOpenAI"},
      {"Vorlis", "Vorlis"}};
  auto providers = all_providers();
  ASSERT_EQ(providers.size(), names.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // Ties the list to the enum's numeric values, so reordering the enumerators fails here even if
    // both names still match.
    EXPECT_EQ(static_cast<std::size_t>(providers[i]), i);
    EXPECT_EQ(display_name(providers[i]), names[i].first);
    EXPECT_EQ(plain_name(providers[i]), names[i].second);
  }
}

// The exact request bytes of every HTTP provider, with an empty key and all
// options given (only the custom and Azure endpoints send them). An empty
// header value goes out as "name:", the HTTP client's form for it.
TEST(ChatClientTest, SendsEachProvidersExactRequest) {
  RawHttpServer server(RawReply{.bytes = raw_reply(200, "OK", kEitherReply)});
  const std::string host = quorvel::format("127.0.0.1:{}", server.port());
  const std::string plain_body =
      R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Transcript","role":"user"}],"model":"m-1"})";
  // Both option-sending providers share this body. Its keys are sorted, and the temperature
  // appears with the digits of the widened float.
  const std::string options_body =
      R"({"max_tokens":512,"messages":[{"content":"Be brief.","role":"system"},{"content":"Transcript","role":"user"}],"model":"m-1","temperature":0.699999988079071,"top_p":0.5})";
  const std::string claude_body =
      R"({"max_tokens":2048,"messages":[{"content":"Transcript","role":"user"}],"model":"m-1","system":"Be brief."})";
  const std::string bearer = "Authorization: Bearer \r\nContent-Type: application/json\r\n";

  // Each row is one provider's whole request: target, header block and body. The headers are
  // compared as text, so their order and spelling count. The default answer suits the
  // chat-completions shape; only the Claude row overrides it, because kEitherReply holds a
  // different text for each decoder.
  struct Case {
    LLMProvider provider;
    std::optional<std::string> endpoint;
    std::string target;
    std::string headers;
    std::string body;
    std::string answer = "from choices";
  };
  std::vector<Case> cases = {
      {LLMProvider::OpenAI, {}, "/v1/chat/completions", bearer, plain_body},
      {LLMProvider::Claude, {}, "/v1/messages",
       "x-api-key:\r\nanthropic-version: 2023-06-01\r\nContent-Type: application/json\r\n", claude_body,
       "from content"},
      {LLMProvider::Groq, {}, "/openai/v1/chat/completions", bearer, plain_body},
      {LLMProvider::Ollama, {}, "/v1/chat/completions", bearer, plain_body},
      {LLMProvider::OpenRouter, {}, "/api/v1/chat/completions", bearer, plain_body},
      {LLMProvider::CustomOpenAI, server.url("/v1"), "/v1/chat/completions", bearer, options_body},
      {LLMProvider::Gemini, {}, "/v1beta/openai/chat/completions", bearer, plain_body},
      {LLMProvider::Mistral, {}, "/v1/chat/completions", bearer, plain_body},
      {LLMProvider::AzureOpenAI, server.url("/openai/deployments/d1"),
       "/openai/deployments/d1/chat/completions?api-version=2024-10-21",
       "api-key:\r\nContent-Type: application/json\r\n", options_body},
  };
  auto settings = settings_at(server.url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(plain_name(c.provider));
    auto answer = generate_llm_completion({.provider = c.provider,
                                           .model = "m-1",
                                           .api_key = "",
                                           .system_prompt = "Be brief.",
                                           .user_prompt = "Transcript",
                                           .endpoint = c.endpoint,
                                           .max_tokens = 512,
                                           .temperature = 0.7f,
                                           .top_p = 0.5f},
                                          {}, settings);
    ASSERT_TRUE(answer) << answer.error();
    // The served texts have blanks around them, " from choices\n" and "\tfrom content ", so this
    // also shows that the answer is trimmed.
    EXPECT_EQ(*answer, c.answer);
    // One server handles all rows, so row i owns request i. Any extra request, such as a retry,
    // would shift the later rows and make them fail.
    ASSERT_TRUE(server.wait_for_requests(i + 1, 5s));
    EXPECT_EQ(server.requests().at(i),
              quorvel::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n{}", c.target, host,
                              c.headers, c.body.size(), c.body));
  }
}

TEST(ChatClientTest, BuildsAddressesFromTheEndpoints) {
  FakeHttpServer server;
  // Routes are given without a query, and requests that carry an api-version still match them. The
  // path with a double slash is registered because one Ollama row really produces it.
  server.route("POST", "/v1/chat/completions", Reply::json(200, std::string(kEitherReply)));
  server.route("POST", "//v1/chat/completions", Reply::json(200, std::string(kEitherReply)));
  server.route("POST", "/openai/deployments/d/chat/completions", Reply::json(200, std::string(kEitherReply)));
  struct Case {
    LLMProvider provider;
    std::optional<std::string> endpoint;
    std::optional<std::string> ollama_endpoint;
    std::string target;
  };
  // Custom and Azure endpoints lose their trailing slashes. For Azure the path goes in before the
  // query, so "d/?api-version=2024-02-01/" loses both the slash ahead of the "?" and the one at
  // the end. An api-version already present is kept, even behind another parameter, and the
  // default is added only when there is none. Ollama reads ollama_endpoint and ignores the general
  // endpoint.
  std::vector<Case> cases = {
      {LLMProvider::CustomOpenAI, server.url("/v1///"), {}, "/v1/chat/completions"},
      {LLMProvider::AzureOpenAI, server.url("/openai/deployments/d//"), {},
       "/openai/deployments/d/chat/completions?api-version=2024-10-21"},
      {LLMProvider::AzureOpenAI, server.url("/openai/deployments/d/?api-version=2024-02-01/"), {},
       "/openai/deployments/d/chat/completions?api-version=2024-02-01"},
      {LLMProvider::AzureOpenAI, server.url("/openai/deployments/d?x=1&api-version=2025-01-01"), {},
       "/openai/deployments/d/chat/completions?x=1&api-version=2025-01-01"},
      // Taken verbatim: no endpoint means the default, a trailing "/" stays.
      {LLMProvider::Ollama, {}, {}, "/v1/chat/completions"},
      {LLMProvider::Ollama, {}, server.url("/"), "//v1/chat/completions"},
      {LLMProvider::Ollama, server.url("/ignored"), {}, "/v1/chat/completions"},
  };
  auto settings = settings_at(server.url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target);
    auto answer = generate_llm_completion(
        {.provider = c.provider, .model = "m", .ollama_endpoint = c.ollama_endpoint, .endpoint = c.endpoint}, {},
        settings);
    ASSERT_TRUE(answer) << answer.error();
    // Exactly one request per case, so that back() is certain to belong to the current row.
    ASSERT_EQ(server.requests().size(), i + 1);
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

TEST(ChatClientTest, RefusesBeforeSending) {
  FakeHttpServer server;
  auto settings = settings_at(server.url());
  std::string bad_key = "abc\n" + std::string(kClientKeySentinel);
  struct Case {
    LlmCompletionRequest request;
    std::string error;
  };
  // These errors come from checks made before any connection. Custom and Azure need an endpoint of
  // their own even though settings_at fills every provider address. A key holding a line feed, a
  // carriage return or the delete character can't go into a header, and this holds for Ollama too.
  // The wording depends on the header the provider uses.
  std::vector<Case> cases = {
      {{.provider = LLMProvider::CustomOpenAI}, "Custom OpenAI endpoint not configured"},
      {{.provider = LLMProvider::AzureOpenAI},
       "Azure OpenAI endpoint not configured (expected the deployment base URL, e.g. "
       "https://<resource>.openai.azure.com/openai/deployments/<deployment>)"},
      {{.provider = LLMProvider::Vorlis}, "Vorlis summary relay not available (device not paired)"},
      {{.provider = LLMProvider::BuiltInAI}, "app_data_dir is required for BuiltInAI provider"},
      {{.provider = LLMProvider::OpenAI, .api_key = bad_key}, "Invalid authorization header"},
      {{.provider = LLMProvider::Ollama, .api_key = "a\rb"}, "Invalid authorization header"},
      {{.provider = LLMProvider::Claude, .api_key = bad_key}, "Invalid API key format"},
      {{.provider = LLMProvider::AzureOpenAI, .api_key = bad_key, .endpoint = server.url()},
       "Invalid Azure OpenAI api-key format"},
      {{.provider = LLMProvider::CustomOpenAI, .api_key = "del\x7f", .endpoint = server.url()},
       "Invalid authorization header"},
  };
  // Capturing starts before the first call, so whatever is logged about a refused key is searched
  // as well.
  log::ScopedCapture logs;
  for (const auto& c : cases) {
    auto answer = generate_llm_completion(c.request, {}, settings);
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  // Several cases point at this running server, so an empty request list proves that the refusal
  // came before sending.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(logged(logs, kClientKeySentinel));
}

TEST(ChatClientTest, AFiredTokenStopsEveryProviderBeforeAnyCheck) {
  FakeHttpServer server;
  auto settings = settings_at(server.url());
  std::stop_source source;
  // The stop is requested before any call. Providers with missing configuration would otherwise
  // give the errors seen in RefusesBeforeSending, so getting the cancel text from all of them
  // proves the order of the checks.
  source.request_stop();
  for (LLMProvider provider : all_providers()) {
    // No endpoint, no data folder: the token is looked at first.
    auto answer = generate_llm_completion({.provider = provider, .model = "m"}, source.get_token(), settings);
    ASSERT_FALSE(answer) << plain_name(provider);
    EXPECT_EQ(answer.error(), "Summary generation was cancelled") << plain_name(provider);
  }
  // The direct entry point has to check the token itself, as this call doesn't pass through
  // generate_llm_completion.
  auto cloud = summarize_with_vorlis(server.url(), "k", "s", "u", {}, source.get_token());
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error(), "Summary generation was cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChatClientTest, TokenFiredWhileTheHeadIsDelayedAbandonsTheCall) {
  FakeHttpServer server;
  Reply slow = Reply::json(200, std::string(kEitherReply));
  // Twice the 5 s bound checked below, so a client that simply waited for the head could not pass.
  slow.delay = 10s;
  server.route("POST", "/v1/chat/completions", slow);
  server.route("POST", "/api/tools/summarize", slow);
  for (LLMProvider provider : {LLMProvider::OpenAI, LLMProvider::Vorlis}) {
    SCOPED_TRACE(plain_name(provider));
    std::stop_source source;
    // Fires only once the request has arrived, so that the call is cancelled while waiting and not
    // before sending. Both rounds share one server, hence a count of 1 and then 2. The jthread is
    // declared after the source it uses and so is joined before that source goes away, even when
    // an assertion leaves early.
    std::jthread firing([&] {
      server.wait_for_requests(provider == LLMProvider::OpenAI ? 1 : 2, 5s);
      source.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // The endpoint is set for both rounds but only Vorlis uses it; OpenAI takes its address from
    // the settings.
    auto answer = generate_llm_completion({.provider = provider, .model = "m", .endpoint = server.url()},
                                          source.get_token(), settings_at(server.url()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Summary generation was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(ChatClientTest, TokenFiredAfterTheHeadStillAnswers) {
  FakeHttpServer server;
  Reply late_body;
  late_body.content_type = "application/json";
  // The head goes out at once and the body 400 ms later. The stop comes about 150 ms after the
  // request, roughly 250 ms before the body, and must no longer matter: the token gives up a call
  // only until the head has arrived. Shortening the delay or lengthening the sleep would blur
  // which side of the body the stop falls on.
  late_body.chunks = {{400ms, std::string(kEitherReply)}};
  late_body.length = kEitherReply.size();
  server.route("POST", "/v1/chat/completions", late_body);
  std::stop_source source;
  std::jthread firing([&] {
    server.wait_for_requests(1, 5s);
    std::this_thread::sleep_for(150ms);  // the head is out, the body is not
    source.request_stop();
  });
  auto answer = generate_llm_completion({.provider = LLMProvider::OpenAI, .model = "m"}, source.get_token(),
                                        settings_at(server.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "from choices");
}

TEST(ChatClientTest, ReadsRepliesAndFailures) {
  FakeHttpServer server;
  auto settings = settings_at(server.url());
  struct Case {
    std::string name;
    LLMProvider provider;
    Reply reply;
    Result<std::string> expected;
  };
  const std::string rate = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
  // For a failing status the body becomes the error text, and the status is named only if the body
  // is empty. An empty list of choices is an error, yet a content made only of blanks is a valid,
  // empty answer. Trimming covers Unicode blanks too: the content here is a space, a newline and
  // U+3000, and nothing is left of it.
  std::vector<Case> cases = {
      {"429 answers its body, no status", LLMProvider::OpenAI, Reply::json(429, rate),
       Err("LLM API request failed: " + rate)},
      // Without a text of its own a reply is named by its status.
      {"500 with an empty body", LLMProvider::Groq, Reply::text(500, ""),
       Err("LLM API request failed: HTTP 500 Internal Server Error")},
      {"a redirect, which is not followed", LLMProvider::OpenAI, Reply::text(302, ""),
       Err("LLM API request failed: HTTP 302 Found")},
      {"two choices answer the first", LLMProvider::Mistral,
       Reply::json(200, R"({"choices":[{"message":{"content":"first","reasoning":"r"}},{"message":{"content":"second"}}]})"),
       std::string("first")},
      {"a blank content answers empty", LLMProvider::OpenRouter,
       Reply::json(200, "{\"choices\":[{\"message\":{\"content\":\" \\n\\u3000\"}}]}"), std::string("")},
      {"empty choices", LLMProvider::Gemini, Reply::json(200, R"({"choices":[]})"),
       Err("No content in LLM response")},
      {"empty Claude content", LLMProvider::Claude, Reply::json(200, R"({"content":[],"id":"x"})"),
       Err("No content in LLM response")},
      {"Claude answers its first text", LLMProvider::Claude,
       Reply::json(200, R"({"content":[{"type":"text","text":" a "},{"text":"b"}]})"), std::string("a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share a path, so each one registers its reply again just before its call, and
    // the latest registration is the one that answers.
    server.route("POST", c.provider == LLMProvider::Claude ? "/v1/messages"
                         : c.provider == LLMProvider::Groq ? "/openai/v1/chat/completions"
                         : c.provider == LLMProvider::OpenRouter ? "/api/v1/chat/completions"
                         : c.provider == LLMProvider::Gemini ? "/v1beta/openai/chat/completions"
                                                             : "/v1/chat/completions",
                 c.reply);
    auto answer = generate_llm_completion({.provider = c.provider, .model = "m"}, {}, settings);
    EXPECT_EQ(answer, c.expected);
  }

  // Decoding failures carry the decoder's text behind the prefix.
  for (std::string body : {std::string(R"({"choices":[{"message":{"content":null}}]})"), std::string("not json")}) {
    server.route("POST", "/v1/chat/completions", Reply::json(200, body));
    auto answer = generate_llm_completion({.provider = LLMProvider::OpenAI, .model = "m"}, {}, settings);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Failed to parse LLM response: ")) << answer.error();
    // The message must be longer than its prefix, so a decoder failure without a text of its own
    // would be noticed.
    EXPECT_GT(answer.error().size(), std::string_view("Failed to parse LLM response: ").size());
  }
}

TEST(ChatClientTest, SendingFailuresAndTheTimeLimit) {
  // Nothing listens on the port, so connecting fails. The address carries the marker as its
  // password, and the error may describe the failure but must not quote that part.
  auto refused = generate_llm_completion(
      {.provider = LLMProvider::CustomOpenAI, .model = "m",
       .endpoint = quorvel::format("http://user:{}@127.0.0.1:{}/v1", kClientKeySentinel, closed_port())});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to send request to LLM: ")) << refused.error();
  EXPECT_EQ(refused.error().find(kClientKeySentinel), std::string::npos);

  FakeHttpServer server;
  Reply hang;
  hang.hang = true;
  server.route("POST", "/v1/chat/completions", hang);
  auto settings = settings_at(server.url());
  // Shortened to keep the test quick. The number also shows up in the message, here in the
  // singular.
  settings.chat_timeout = 1s;
  auto timed_out = generate_llm_completion({.provider = LLMProvider::OpenAI, .model = "m"}, {}, settings);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "LLM request timed out after 1 second");
  // The head comes at once and the body a byte at a time: the same limit.
  server.route("POST", "/v1/chat/completions", trickled(kEitherReply, 200ms));
  auto trickle = generate_llm_completion({.provider = LLMProvider::OpenAI, .model = "m"}, {}, settings);
  EXPECT_EQ(trickle, Err("LLM request timed out after 1 second"));

  // The cases above replace the limits, so the defaults are checked on fresh settings.
  EXPECT_EQ(LlmClientSettings{}.chat_timeout, 300s);
  EXPECT_EQ(LlmClientSettings{}.vorlis_timeout, 300s);
}

TEST(ChatClientTest, LogsProviderAndModelButNoSecret) {
  FakeHttpServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, std::string(kEitherReply)));
  server.route("POST", "/v1/messages", Reply::json(200, std::string(kEitherReply)));
  auto settings = settings_at(server.url());
  log::ScopedCapture logs;
  for (LLMProvider provider : {LLMProvider::OpenAI, LLMProvider::Claude}) {
    auto answer = generate_llm_completion({.provider = provider,
                                           .model = "m-7",
                                           .api_key = std::string(kClientKeySentinel),
                                           .system_prompt = "SYSTEM-PROMPT",
                                           .user_prompt = "USER-PROMPT"},
                                          {}, settings);
    ASSERT_TRUE(answer) << answer.error();
  }
  // All records are compared as one exact list, which rules out further lines as well. Prompts and
  // key are therefore shown to be absent without being searched for, and each request line must
  // come before its response line.
  std::vector<std::string> lines;
  for (const auto& r : logs->records()) {
    EXPECT_EQ(r.target, "app_lib::summary::llm_client");
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"🐞 LLM Request to OpenAI: model=m-7", "🐞 LLM Response received from OpenAI",
                                             "🐞 LLM Request to Claude: model=m-7",
                                             "🐞 LLM Response received from Claude"}));
  // Confirms that the key was really in use; otherwise its absence from the log would prove
  // nothing.
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + std::string(kClientKeySentinel));
  EXPECT_EQ(server.requests().at(1).header("x-api-key"), std::string(kClientKeySentinel));
}

// A provider that writes the request's headers into whatever it answers.
std::string headers_text(const RecordedRequest& request) {
  std::string text;
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text;
}

TEST(ChatClientTest, AnEchoingProviderNeverHandsBackTheKeyAndRepliesAreBounded) {
  enum class Mode { Refuse, Answer, Long, Huge };
  // Atomic because the test sets it while the route handler, running on the server's side during
  // the blocking call, reads it.
  std::atomic<Mode> mode = Mode::Refuse;
  FakeHttpServer server;
  auto echo = [&mode](const RecordedRequest& r) {
    const std::string text = headers_text(r);
    // Wrapped in a Value so that to_text escapes the line breaks in the header text; pasted in
    // raw, they would make the reply invalid JSON.
    const json::Value said(text);
    switch (mode.load()) {
      case Mode::Refuse: return Reply::json(400, R"({"error":{"message":)" + json::to_text(said) + "}}");
      // The key comes after 5000 filler bytes here, so a shortened error has to end within the
      // filler.
      case Mode::Long: return Reply::text(500, std::string(5000, 'z') + text);
      case Mode::Huge: return Reply::json(200, R"({"choices":[{"message":{"content":")" + std::string(5000, 'h') + "\"}}]}");
      case Mode::Answer: break;
    }
    // One body serves all four providers: choices for the chat-completions shape, content for
    // Claude and result.text for Vorlis, each holding the echoed headers.
    return Reply::json(200, "{\"choices\":[{\"message\":{\"content\":" + json::to_text(said) +
                                "}}],\"content\":[{\"text\":" + json::to_text(said) +
                                "}],\"result\":{\"text\":" + json::to_text(said) + "}}");
  };
  for (const char* path : {"/v1/chat/completions", "/v1/messages", "/deploy/chat/completions", "/api/tools/summarize"})
    server.route("POST", path, echo);
  auto settings = settings_at(server.url());
  // Small enough for the 5000-byte contents to go over it, large enough for the echoed headers to
  // fit in three times.
  settings.max_reply_body = 4096;
  const std::string key(kClientKeySentinel);
  log::ScopedCapture logs;
  for (LLMProvider provider : {LLMProvider::OpenAI, LLMProvider::Claude, LLMProvider::AzureOpenAI, LLMProvider::Vorlis}) {
    SCOPED_TRACE(std::string(plain_name(provider)));
    LlmCompletionRequest request{.provider = provider, .model = "m", .api_key = key};
    if (provider == LLMProvider::AzureOpenAI) request.endpoint = server.url("/deploy");
    if (provider == LLMProvider::Vorlis) request.endpoint = server.url();
    // Noted before the three or four calls below, so that the check at the end proves this
    // provider sent something and back() isn't left over from the round before.
    const std::size_t sent_before = server.requests().size();

    mode = Mode::Refuse;
    auto refused = generate_llm_completion(request, {}, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find(key), std::string::npos) << refused.error();
    // The mask has to be present as well: an error that dropped the provider's text altogether
    // would pass the search for the key but tell the user nothing.
    EXPECT_NE(refused.error().find("***"), std::string::npos) << refused.error();

    mode = Mode::Answer;
    auto answered = generate_llm_completion(request, {}, settings);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->find(key), std::string::npos) << *answered;
    EXPECT_NE(answered->find("***"), std::string::npos) << *answered;

    mode = Mode::Long;
    auto long_error = generate_llm_completion(request, {}, settings);
    ASSERT_FALSE(long_error);
    // An oversized error body is cut instead of refused, even beyond max_reply_body. The ellipsis
    // marks the cut.
    EXPECT_LT(long_error.error().size(), 1100u);
    EXPECT_TRUE(long_error.error().ends_with("zzz\u2026")) << long_error.error();

    if (provider != LLMProvider::Vorlis) {
      mode = Mode::Huge;
      // A successful reply over the limit is refused as a whole, since JSON cut short could not be
      // decoded.
      EXPECT_EQ(generate_llm_completion(request, {}, settings),
                Err("Failed to parse LLM response: the reply is larger than the 4096 byte limit"));
    }
    // The key did go out, in the provider's own header.
    const auto sent = server.requests();
    ASSERT_GT(sent.size(), sent_before);
    // Without this, a client that never sent the key would pass every check above.
    EXPECT_NE(headers_text(sent.back()).find(key), std::string::npos);
  }
  EXPECT_FALSE(logged(logs, key));
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  EXPECT_EQ(LlmClientSettings{}.max_reply_body, std::uint64_t{16} << 20);
}

// What a reviewer does: point a provider at a fake server through the
// environment, read at start; callers that pass no settings follow it.
TEST(ChatClientTest, FollowsTheEnvironmentOverridesLoadedAtStart) {
  FakeHttpServer server;
  server.route("POST", "/openai/v1/chat/completions", Reply::json(200, std::string(kEitherReply)));
  // The order matters. The variable is set, loaded and removed before the call, which shows that
  // the call uses the loaded addresses and doesn't read the environment itself. The second load,
  // with the variable gone, puts the addresses back for later tests; it stands ahead of the
  // assertion because a failing ASSERT_TRUE returns at once.
  ASSERT_EQ(setenv("QUORVEL_GROQ_BASE_URL", server.url().c_str(), 1), 0);
  config::load_provider_addresses();
  unsetenv("QUORVEL_GROQ_BASE_URL");
  auto answer = generate_llm_completion({.provider = LLMProvider::Groq, .model = "m"});
  config::load_provider_addresses();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "from choices");
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- the cloud summarize route ----

TEST(VorlisSummarizeTest, SendsTheToolCallBytes) {
  RawHttpServer server(RawReply{.bytes = raw_reply(200, "OK", R"({"result":{"text":" Summary. "}})")});
  const std::string host = quorvel::format("127.0.0.1:{}", server.port());
  struct Case {
    std::optional<float> temperature;
    std::string body;
  };
  // Only the two prompts and the temperature are sent. The request below also sets a model, a
  // token limit and top_p, and none of them may show up in the body. An unset temperature leaves
  // its key out.
  std::vector<Case> cases = {
      {std::nullopt, R"({"args":{"system":"Sys","user":"Usr"}})"},
      {0.7f, R"({"args":{"system":"Sys","temperature":0.699999988079071,"user":"Usr"}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Reached through the chat client, with trailing slashes on the base.
    auto answer = generate_llm_completion({.provider = LLMProvider::Vorlis,
                                           .model = "ignored",
                                           .api_key = "dev-cred",
                                           .system_prompt = "Sys",
                                           .user_prompt = "Usr",
                                           .endpoint = server.url("//"),
                                           .max_tokens = 9,
                                           .temperature = cases[i].temperature,
                                           .top_p = 0.1f});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Summary.");
    ASSERT_TRUE(server.wait_for_requests(i + 1, 5s));
    // Compares the whole request, so the "//" at the end of the base must be gone from the target
    // and the credential must travel in x-vorlis-key, not in an Authorization header.
    EXPECT_EQ(server.requests().at(i),
              quorvel::format("POST /api/tools/summarize HTTP/1.1\r\nHost: {}\r\nx-vorlis-key: dev-cred\r\n"
                              "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                              host, cases[i].body.size(), cases[i].body));
  }
}

TEST(VorlisSummarizeTest, ReadsTheResultAndTheStatus) {
  FakeHttpServer server;
  struct Case {
    Reply reply;
    Result<std::string> expected;
  };
  // A text error in the result wins even if a text is there too, and its detail is put in
  // brackets, left empty when it isn't a string. An error of another type is ignored and the text
  // is used. Unlike a chat provider's blank content, a blank text here is a failure. 401 and 403
  // have fixed messages that ignore the body, while other failing statuses quote it.
  std::vector<Case> cases = {
      {Reply::json(200, R"({"result":{"text":"\n Done \t"}})"), std::string("Done")},
      {Reply::json(200, R"({"result":{"text":"  "}})"), Err("Vorlis summary relay returned no text")},
      {Reply::json(200, R"({"result":{"text":""}})"), Err("Vorlis summary relay returned no text")},
      {Reply::json(200, R"({"other":1})"), Err("Vorlis summary relay returned no text")},
      {Reply::json(200, R"({"result":"text"})"), Err("Vorlis summary relay returned no text")},
      {Reply::json(200, R"({"result":{"text":7}})"), Err("Vorlis summary relay returned no text")},
      {Reply::json(200, R"({"result":{"error":"quota","detail":"monthly limit","text":"t"}})"),
       Err("Vorlis summary relay: quota (monthly limit)")},
      {Reply::json(200, R"({"result":{"error":"quota","detail":3}})"), Err("Vorlis summary relay: quota ()")},
      {Reply::json(200, R"({"result":{"error":{"code":1},"text":"used"}})"), std::string("used")},
      {Reply::json(401, R"({"error":"anything"})"), Err("Vorlis summary relay: device not authorized (re-pair required)")},
      {Reply::json(403, R"({"error":"anything"})"),
       Err("Vorlis summary relay: this device may not summarize (re-pair required)")},
      {Reply::text(500, "upstream down"), Err("Vorlis summary relay returned HTTP 500: upstream down")},
  };
  for (const auto& c : cases) {
    server.route("POST", "/api/tools/summarize", c.reply);
    EXPECT_EQ(summarize_with_vorlis(server.url("/"), "cred", "s", "u", {}), c.expected) << c.reply.body;
  }

  // Text that isn't JSON has its own prefix, which keeps it apart from valid JSON lacking a
  // result.
  server.route("POST", "/api/tools/summarize", Reply::json(200, "{not json"));
  auto bad = summarize_with_vorlis(server.url(), "cred", "s", "u", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Bad response from Vorlis summary relay: ")) << bad.error();
}

TEST(VorlisSummarizeTest, GuardsTheCredential) {
  FakeHttpServer server;
  server.route("POST", "/api/tools/summarize", Reply::json(200, R"({"result":{"text":"x"}})"));
  log::ScopedCapture logs;
  std::string sentinel(kClientKeySentinel);
  struct Case {
    std::string base;
    std::string credential;
    std::string error;
  };
  // Plain http is taken only for a loopback host, as the other tests here show with their local
  // servers; a private network address is refused like a public one. The scheme counts as well, so
  // ftp fails even on loopback. A credential with a line break is refused before it can start a
  // second header, and the error names the header, not the value.
  std::vector<Case> cases = {
      {"http://relay.example.com", sentinel,
       "Failed to reach Vorlis summary relay: the relay address must use https"},
      {"http://10.0.0.5:8080/", sentinel, "Failed to reach Vorlis summary relay: the relay address must use https"},
      {"ftp://127.0.0.1", sentinel, "Failed to reach Vorlis summary relay: the relay address must use https"},
      {server.url(), sentinel + "\r\nX-Injected: 1",
       "Failed to reach Vorlis summary relay: invalid value for header x-vorlis-key"},
      {server.url(), "line\nbreak", "Failed to reach Vorlis summary relay: invalid value for header x-vorlis-key"},
  };
  for (const auto& c : cases) {
    auto answer = summarize_with_vorlis(c.base, c.credential, "s", "u", 0.2f);
    ASSERT_FALSE(answer) << c.base;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(answer.error().find(sentinel), std::string::npos);
  }
  // The cases with a bad credential point at this server, which has a working route, so an empty
  // list means they were stopped before sending.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(logged(logs, sentinel));
}

TEST(VorlisSummarizeTest, SendingFailures) {
  auto refused = summarize_with_vorlis(quorvel::format("http://127.0.0.1:{}", closed_port()), "c", "s", "u", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to reach Vorlis summary relay: ")) << refused.error();

  FakeHttpServer server;
  Reply hang;
  hang.hang = true;
  server.route("POST", "/api/tools/summarize", hang);
  LlmClientSettings settings;
  // Vorlis has a limit separate from chat_timeout. Its message gives no duration, so changing this
  // value doesn't change the expected text.
  settings.vorlis_timeout = 300ms;
  auto timed_out = generate_llm_completion(
      {.provider = LLMProvider::Vorlis, .api_key = "c", .endpoint = server.url()}, {}, settings);
  EXPECT_EQ(timed_out, Err("Vorlis summary relay timed out"));
  // 29 bytes at 100 ms each take about 2.9 s, while each pause stays below the 300 ms limit. As
  // with the chat providers, the limit has to cover the body and not just the wait for the head.
  server.route("POST", "/api/tools/summarize", trickled(R"({"result":{"text":"Summary"}})", 100ms));
  auto trickle = generate_llm_completion(
      {.provider = LLMProvider::Vorlis, .api_key = "c", .endpoint = server.url()}, {}, settings);
  EXPECT_EQ(trickle, Err("Vorlis summary relay timed out"));
}

}  // namespace
}  // namespace quorvel::llm
