// The Groq, OpenAI and Anthropic model lists share one shape; every case
// runs against each provider through its own command.
#include "llm/cloud_model_list.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "json/json.h"
#include "llm/anthropic/anthropic.h"
#include "llm/groq/groq.h"
#include "llm/openai/openai.h"
#include "support/fake_http_server.h"

namespace quorvel::llm {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;

// The key test searches log messages for this text, so it has to stay distinctive enough that no
// ordinary message contains it.
constexpr std::string_view kModelListKeySentinel = "sk-SENTINEL-93c1e";

// One row per provider. The tests read the differences between providers from here, so a new
// provider mostly needs a new row. The function members are plain pointers, which is why the
// lambdas that fill them capture nothing.
struct ProviderCase {
  std::string word;
  std::string target;
  std::string path;
  // Stores the base URL in the provider's own slot of the settings, so the matching list call goes
  // to the fake server.
  void (*point)(ModelListSettings&, const std::string& base);
  std::string (*list)(const std::optional<std::string>& key, const ModelListSettings& settings);
  std::string fallback_json;
  std::string reply_body;     // one accepted model and one dropped
  std::string expected_json;  // the answer to reply_body
  // Has to parse to something other than expected_json, because tests tell a second fetch from a
  // cached answer by comparing the two texts.
  std::string other_body;     // a second, different accepted list
  // The header that carries the key, and its value for a key.
  std::string key_header;
  std::string (*key_value)(std::string_view key);
};

// Turning the entries into text lets providers with different entry types share one function
// signature. The comparison is therefore exact: field order counts, and so does null against an
// absent field.
template <class F>
std::string as_json(F entries) {
  return json::to_text(entries);
}

// The replies also pin down which fields survive. OpenAI's owned_by and Anthropic's created_at are
// sent but missing from the expected text, while Groq keeps owned_by. The word field ends up in
// test names, so it must be unique and made of letters and digits.
std::vector<ProviderCase> provider_cases() {
  return {
      {"Groq", "app_lib::groq::groq", "/openai/v1/models",
       [](ModelListSettings& s, const std::string& b) { s.addresses.base_url(LLMProvider::Groq) = b; },
       [](const std::optional<std::string>& k, const ModelListSettings& s) {
         return as_json(llm::groq::get_groq_models(k, s));
       },
       R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])",
       R"({"data":[{"id":"whisper-large-v3","object":"model","owned_by":"OpenAI"},)"
       R"({"id":"llama-3.1-8b-instant","object":"model","owned_by":"Meta"}]})",
       R"([{"id":"llama-3.1-8b-instant","owned_by":"Meta"}])", R"({"data":[{"id":"other-model","object":"model"}]})",
       "Authorization", [](std::string_view k) { return "Bearer " + std::string(k); }},
      {"OpenAI", "app_lib::openai::openai", "/v1/models",
       [](ModelListSettings& s, const std::string& b) { s.addresses.base_url(LLMProvider::OpenAI) = b; },
       [](const std::optional<std::string>& k, const ModelListSettings& s) {
         return as_json(llm::openai::get_openai_models(k, s));
       },
       as_json(llm::openai::openai_fallback_models()),
       R"({"data":[{"id":"text-embedding-3-small","object":"model","owned_by":"system"},)"
       R"({"id":"gpt-4o","object":"model","owned_by":"system"}]})",
       R"([{"id":"gpt-4o"}])", R"({"data":[{"id":"o1-mini","object":"model","owned_by":"system"}]})", "Authorization",
       [](std::string_view k) { return "Bearer " + std::string(k); }},
      {"Anthropic", "app_lib::anthropic::anthropic", "/v1/models",
       [](ModelListSettings& s, const std::string& b) { s.addresses.base_url(LLMProvider::Claude) = b; },
       [](const std::optional<std::string>& k, const ModelListSettings& s) {
         return as_json(llm::anthropic::get_anthropic_models(k, s));
       },
       as_json(llm::anthropic::anthropic_fallback_models()),
       R"({"data":[{"id":"anthropic.claude-v2"},{"id":"claude-x","display_name":"X","created_at":"t"}]})",
       R"([{"id":"claude-x","display_name":"X"}])", R"({"data":[{"id":"claude-y"}]})", "x-api-key",
       [](std::string_view k) { return std::string(k); }},
  };
}

// A key no other test uses: the caches are process-wide.
std::string unique_key() {
  // The counter gives key-0, key-1 and so on for the life of the process. Each test's clock
  // restarts at the same time, so a reused key could find an earlier test's list still looking
  // fresh.
  static std::atomic<int> next{0};
  return quorvel::format("key-{}", next++);
}

// Each test gets its own server, clock, settings and log capture, but the model caches outlive the
// fixture. Tests that fetch must therefore use fresh keys.
class CloudModelListTest : public ::testing::TestWithParam<ProviderCase> {
 protected:
  CloudModelListTest() {
    GetParam().point(settings_, server_.url());
    // The lambda holds a copy of the shared pointer, not of the time. Copies of settings_ made
    // inside a test therefore still follow clock_ when it moves.
    settings_.now = [clock = clock_] { return *clock; };
  }

  void serve(Reply reply) { server_.route("GET", GetParam().path, std::move(reply)); }
  // The tests rely on the replies being handed out in order, one per request.
  void serve(std::vector<Reply> replies) { server_.route("GET", GetParam().path, std::move(replies)); }
  std::string list(const std::optional<std::string>& key) { return GetParam().list(key, settings_); }
  void advance(std::chrono::seconds s) { *clock_ += s; }

  // The one record logged with this message under the provider's target.
  std::optional<log::Level> logged(const std::string& message) {
    // Gives the level of the first match, or nullopt when nothing matches, so comparing the result
    // with a level checks both presence and severity.
    for (const auto& r : capture_->records())
      if (r.target == GetParam().target && r.message == message) return r.level;
    return std::nullopt;
  }
  // For warnings with variable error detail in the middle: only the two ends of the message are
  // compared.
  bool logged_prefix(log::Level level, const std::string& prefix, const std::string& suffix) {
    for (const auto& r : capture_->records())
      if (r.target == GetParam().target && r.level == level && r.message.starts_with(prefix) &&
          r.message.ends_with(suffix))
        return true;
    return false;
  }

  FakeHttpServer server_;
  // Starts 1000 hours after the clock's zero point, so a default time_point is far older than the
  // 300 second cache limit.
  std::shared_ptr<SteadyClock::time_point> clock_ =
      std::make_shared<SteadyClock::time_point>(SteadyClock::time_point() + 1000h);
  ModelListSettings settings_;
  // Tests that loop over cases clear this first; otherwise a record from an earlier pass could
  // satisfy a later check.
  log::ScopedCapture capture_;
};

TEST_P(CloudModelListTest, AbsentOrBlankKeyAnswersFallbackWithoutRequest) {
  const auto& p = GetParam();
  // A usable list is on offer, so a call that wrongly went out would return something other than
  // the fallback.
  serve(Reply::json(200, p.reply_body));
  // The last key holds an ideographic space and a no-break space, so blank has to cover Unicode
  // white space and not just ASCII.
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>(""),
                                         std::optional<std::string>(" \t\u3000\u00a0")}) {
    capture_->clear();
    EXPECT_EQ(list(key), p.fallback_json);
    EXPECT_EQ(logged(quorvel::format("No {} API key provided, returning fallback models", p.word)), log::Level::Info);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_P(CloudModelListTest, FetchesWithTrimmedKeyThenAnswersFromCache) {
  const auto& p = GetParam();
  serve(Reply::json(200, p.reply_body));
  const std::string key = unique_key();
  // The padding must be gone from both the header and the cache key: key-5 sent with this padding
  // goes out as key-5, and the later call with the bare key finds the same entry.
  EXPECT_EQ(list(" \u3000" + key + "\n "), p.expected_json);
  // Stops the test here on a wrong count, since the next line indexes the first request.
  ASSERT_EQ(server_.requests().size(), 1u);
  const RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, p.path);
  EXPECT_EQ(sent.header(p.key_header), p.key_value(key));
  if (p.word == "Anthropic") {
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  }
  EXPECT_EQ(logged(quorvel::format("Fetching {} models from API...", p.word)), log::Level::Info);
  // The count is taken after filtering: the reply holds two models and one is dropped.
  EXPECT_EQ(logged(quorvel::format("Fetched 1 {} models from API", p.word)), log::Level::Info);

  advance(299s);
  EXPECT_EQ(list(key), p.expected_json);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(logged(quorvel::format("Returning cached {} models (1 models)", p.word)), log::Level::Info);
}

TEST_P(CloudModelListTest, CachedListExpiresAfterThreeHundredWholeSeconds) {
  const auto& p = GetParam();
  struct Case {
    std::chrono::milliseconds age;
    bool cached;
  };
  // The limit is exclusive: at exactly 300 s the list has expired. An age of 299.999 s still
  // counts as cached, so rounding it up to 300 would fail the second case.
  for (Case c : {Case{299s, true}, Case{299'999ms, true}, Case{300s, false}, Case{301s, false}}) {
    SCOPED_TRACE(c.age.count());
    // A new server per case restarts both the reply sequence and the request count, so the totals
    // below are 1 or 2 in each pass.
    FakeHttpServer server;
    server.route("GET", p.path, std::vector<Reply>{Reply::json(200, p.reply_body), Reply::json(200, p.other_body)});
    ModelListSettings s = settings_;
    p.point(s, server.url());
    const std::string key = unique_key();
    EXPECT_EQ(p.list(key, s), p.expected_json);
    *clock_ += c.age;
    const std::string again = p.list(key, s);
    EXPECT_EQ(again == p.expected_json, c.cached) << again;
    EXPECT_EQ(server.requests().size(), c.cached ? 1u : 2u);
  }
}

TEST_P(CloudModelListTest, CachedListIsAnsweredOnlyForTheKeyThatFetchedIt) {
  const auto& p = GetParam();
  // The third reply repeats the first, so the first key's refetch can be compared with its
  // original answer.
  serve(std::vector<Reply>{Reply::json(200, p.reply_body), Reply::json(200, p.other_body),
                           Reply::json(200, p.reply_body)});
  const std::string right = unique_key(), wrong = unique_key();
  const std::string first = list(right);
  const std::string second = list(wrong);
  EXPECT_NE(first, second);
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].header(p.key_header), p.key_value(wrong));
  // The second fetch replaced the slot: the first key fetches again.
  EXPECT_EQ(list(wrong), second);
  // Still two requests: the second key now owns the provider's single slot. Asking for the first
  // key again then makes the third.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(list(right), first);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_P(CloudModelListTest, EveryFailureAnswersFallbackAndLeavesCache) {
  const auto& p = GetParam();
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: the address refuses connections
    std::string key_suffix;
    std::string prefix, suffix;  // of the warning
  };
  // The body is a valid list, so only the timeout can lead to the fallback here.
  Reply silent = Reply::json(200, p.reply_body);
  silent.hang = true;
  // The 401 carries a usable body, which must be ignored because of its status. A reply without
  // data is a parse failure, whereas an empty data array parses and gets its own warning.
  std::vector<Case> cases = {
      {"status", Reply::json(401, p.reply_body), "",
       quorvel::format("{} API returned status 401 Unauthorized. Using fallback models.", p.word), ""},
      {"not json", Reply::json(200, "<html>"), "", quorvel::format("Failed to parse {} response: ", p.word),
       ". Using fallback."},
      {"no data", Reply::json(200, R"({"models":[]})"), "", quorvel::format("Failed to parse {} response: ", p.word),
       ". Using fallback."},
      {"no chat model", Reply::json(200, R"({"data":[]})"), "",
       quorvel::format("No chat models returned from {} API. Using fallback.", p.word), ""},
      {"refused", std::nullopt, "", quorvel::format("Failed to fetch {} models: ", p.word), ". Using fallback."},
      {"silent", silent, "", quorvel::format("Failed to fetch {} models: ", p.word), ". Using fallback."},
      {"line break in key", Reply::json(200, p.other_body), "\nX-Extra: 1",
       quorvel::format("Failed to fetch {} models: ", p.word), ". Using fallback."},
  };
  // Must be set before the loop, since each case copies settings_.
  settings_.fetch_timeout = 3s;  // the silent server waits it out; generous for a loaded machine
  serve(Reply::json(200, p.reply_body));
  const std::string cached_key = unique_key();
  // Fills the cache through the fixture's server. The failing cases use servers or ports of their
  // own, so this server's request count shows whether the entry survived.
  ASSERT_EQ(list(cached_key), p.expected_json);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    if (c.reply) server.route("GET", p.path, *c.reply);
    ModelListSettings s = settings_;
    p.point(s, c.reply ? server.url() : quorvel::format("http://127.0.0.1:{}", closed_port()));
    capture_->clear();
    // A new key keeps the entry cached above from answering. In the line break case text follows
    // the break, so trimming the ends cannot remove it.
    EXPECT_EQ(p.list(unique_key() + c.key_suffix, s), p.fallback_json);
    EXPECT_TRUE(logged_prefix(log::Level::Warn, c.prefix, c.suffix)) << capture_->text();
    if (!c.key_suffix.empty()) {
      // Such a key must be rejected before anything is sent, although the server would have
      // answered with a valid list.
      EXPECT_TRUE(server.requests().empty());
    }
  }
  // The clock has not moved, so the entry is still fresh. One request in total shows that none of
  // the failures replaced or cleared it.
  EXPECT_EQ(list(cached_key), p.expected_json);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_P(CloudModelListTest, StaleListIsNotAnsweredWhenTheRefetchFails) {
  const auto& p = GetParam();
  serve(std::vector<Reply>{Reply::json(200, p.reply_body), Reply::json(500, "")});
  const std::string key = unique_key();
  EXPECT_EQ(list(key), p.expected_json);
  advance(300s);
  EXPECT_EQ(list(key), p.fallback_json);
  // The second call checks that the failed refetch did not renew the expired entry's age.
  EXPECT_EQ(list(key), p.fallback_json);
}

TEST_P(CloudModelListTest, KeyReachesNoLogLine) {
  const auto& p = GetParam();
  // The replies cover a success, a refused status and a body that does not parse, so the messages
  // of all three paths are searched.
  serve(std::vector<Reply>{Reply::json(200, p.reply_body), Reply::json(403, ""), Reply::json(200, "{")});
  const std::string key = std::string(kModelListKeySentinel) + unique_key();
  list(key);
  list(key);  // cached
  // The changed key misses the cache and draws the 403; the next one draws the broken JSON.
  list(key + "-b");
  list(key + "-c");
  list(key + "\r\n");
  list("\n" + key + "\n");
  // Without this check the loop below would pass even if nothing had been captured.
  EXPECT_FALSE(capture_->records().empty());
  for (const auto& r : capture_->records()) EXPECT_EQ(r.message.find(kModelListKeySentinel), std::string::npos) << r.message;
}

// Runs the seven tests once per provider, 21 in all, with the provider's word as the last part of
// each test name.
INSTANTIATE_TEST_SUITE_P(Providers, CloudModelListTest, ::testing::ValuesIn(provider_cases()),
                         [](const ::testing::TestParamInfo<ProviderCase>& param) { return param.param.word; });

}  // namespace
}  // namespace quorvel::llm
