#include "base/format.h"
#include "llm/ollama/metadata.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "llm/ollama/ollama.h"
#include "support/fake_http_server.h"
#include "support/log_expect.h"

namespace quorvel::llm::ollama {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

OllamaMetadataSettings settings_for(const FakeHttpServer& server) {
  return {.default_endpoint = server.url(), .request_limit = 5s};
}

struct ContextCase {
  std::string label;
  std::string model;
  std::string show_body;
  uint64_t expected;
  std::string logged;  // a line the lookup must log, or empty
};

TEST(OllamaMetadata, ContextSizeComesFromTheFirstSourceThatKnowsIt) {
  const std::vector<ContextCase> cases = {
      {"model_info by family", "llama3:8b",
       R"({"modelfile":"","details":{"family":"llama"},"model_info":{"llama.context_length":131072}})", 131072,
       "Found context size in model_info[llama.context_length]: 131072 tokens"},
      {"model_info before Modelfile", "qwen2:7b",
       R"({"modelfile":"PARAMETER num_ctx 8192","details":{"family":"qwen2"},)"
       R"("model_info":{"qwen2.context_length":32768}})",
       32768, ""},
      {"4000 counts as nothing", "llama3:8b",
       R"({"modelfile":"FROM x","details":{"family":"llama"},"model_info":{"context_length":4000}})", 4096,
       "No num_ctx in modelfile for llama3:8b, using family-based default: 4096 tokens"},
      {"fraction passed over", "m",
       R"({"modelfile":"","details":{"family":"mistral"},"model_info":{"mistral.context_length":8192.5,)"
       R"("context_size":-5}})",
       8192, ""},
      {"Modelfile", "m", R"({"modelfile":"FROM x\nPARAMETER num_ctx 16384\nPARAMETER num_ctx 2\n"})", 16384, ""},
      {"name CodeLlama", "CodeLlama:7b", R"({"modelfile":""})", 16384, ""},
      {"name llama3.2", "llama3.2:3b", R"({"modelfile":"","details":{"family":""},"model_info":{}})", 4096, ""},
      {"name dolphin-mixtral holds phi", "dolphin-mixtral", R"({"modelfile":""})", 2048, ""},
      {"nothing at all", "bert", R"({"modelfile":""})", 4000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.route("POST", "/api/show", Reply::json(200, c.show_body));
    log::ScopedCapture capture;
    OllamaMetadataCache cache;
    auto found = fetch_ollama_model_metadata(cache, c.model, server.url(), settings_for(server));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->context_size, c.expected);
    EXPECT_EQ(found->name, c.model);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged(capture, c.logged));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, quorvel::format(R"({{"name":"{}","verbose":true}})", c.model));
  }
}

TEST(OllamaMetadata, ReadersPassOverWhatIsNoUsableNumber) {
  std::map<std::string, json::Value, std::less<>> info;
  info.emplace(".context_length", json::Value("1"));
  info.emplace(".context_size", json::Value(nullptr));
  info.emplace("context_length", json::Value(-3));
  info.emplace("context_size", json::Value(77));
  EXPECT_EQ(context_length_from_model_info(info, ""), 77u);
  info.erase("context_size");
  EXPECT_EQ(context_length_from_model_info(info, ""), 4000u);

  EXPECT_EQ(parse_modelfile_num_ctx("PARAMETER\tnum_ctx   12\n"), 12u);
  EXPECT_EQ(parse_modelfile_num_ctx("parameter num_ctx 12"), 4000u);
  EXPECT_EQ(parse_modelfile_num_ctx("PARAMETER num_ctx 99999999999999999999999"), 4000u);
  EXPECT_EQ(ollama_family_default_context("NEURAL-CHAT"), 4096u);
}

TEST(OllamaMetadata, RefusedModelGivesTheFallbackRecordAndCachesIt) {
  FakeHttpServer server;
  server.route("POST", "/api/show", Reply::json(404, R"({"error":"model not found"})"));
  log::ScopedCapture capture;
  OllamaMetadataCache cache;
  const OllamaModelMetadata expected{"foo:latest", "foo", "unknown", 4000};
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "foo:latest", server.url(), settings_for(server)), expected);
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "foo:latest", server.url(), settings_for(server)), expected);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(logged(capture, "Using fallback metadata for foo:latest: context_size=4000"));
}

TEST(OllamaMetadata, FailuresAreErrorsAndNotCached) {
  // The message leaves the user-info and query out.
  const int port = closed_port();
  OllamaMetadataCache cache;
  auto refused = fetch_ollama_model_metadata(cache, "m", quorvel::format("http://user:pw@127.0.0.1:{}?k=v", port));
  EXPECT_EQ(refused.error(),
            quorvel::format("Cannot connect to http://127.0.0.1:{}. Ollama server may not be running.", port));

  FakeHttpServer silent;
  Reply hang;
  hang.hang = true;
  silent.route("POST", "/api/show", hang);
  auto timed_out = fetch_ollama_model_metadata(cache, "m", silent.url(), {.request_limit = 100ms});
  EXPECT_EQ(timed_out.error(), "Request timed out while fetching metadata for m");

  FakeHttpServer garbled;
  garbled.route("POST", "/api/show", Reply::json(200, R"({"details":{}})"));
  for (int i = 0; i < 2; ++i) {
    auto bad = fetch_ollama_model_metadata(cache, "m", garbled.url());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse API response: ")) << bad.error();
  }
  EXPECT_EQ(garbled.requests().size(), 2u);
}

TEST(OllamaMetadata, CommandAnswers4000WhenTheServerIsStopped) {
  log::ScopedCapture capture;
  const std::string stopped = quorvel::format("http://127.0.0.1:{}", closed_port());
  EXPECT_EQ(get_ollama_model_context("stopped-model", stopped), 4000u);
  EXPECT_TRUE(logged(capture,
      quorvel::format("Failed to fetch context for stopped-model: Cannot connect to {}. Ollama server may not be "
                      "running.. Returning default 4000",
                      stopped)));
}

TEST(OllamaMetadata, EntriesStayFreshForTheTimeToLive) {
  FakeHttpServer server;
  server.route("POST", "/api/show", Reply::json(200, R"({"modelfile":"PARAMETER num_ctx 9000"})"));
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  OllamaMetadataCache cache(300s, [&] { return now; });
  const auto start = now;
  for (auto at : {0s, 10s, 301s}) {
    now = start + at;
    EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", server.url())->context_size, 9000u);
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(OllamaMetadata, DefaultAndNamedDefaultEndpointAreDifferentKeys) {
  FakeHttpServer server;
  server.route("POST", "/api/show", Reply::json(200, R"({"modelfile":"PARAMETER num_ctx 9000"})"));
  server.route("POST", "//api/show", Reply::json(200, R"({"modelfile":"PARAMETER num_ctx 7000"})"));
  OllamaMetadataCache cache;
  const auto settings = settings_for(server);
  EXPECT_EQ(OllamaMetadataCache::key("m", std::nullopt), "m::default");
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", std::nullopt, settings)->context_size, 9000u);
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", server.url(), settings)->context_size, 9000u);
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", std::nullopt, settings)->context_size, 9000u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(cache.fresh("m::default"));
  EXPECT_TRUE(cache.fresh("m::" + server.url()));

  // Nothing is trimmed from a given endpoint.
  EXPECT_EQ(fetch_ollama_model_metadata(cache, "m", server.url("/"), settings)->context_size, 7000u);
  EXPECT_EQ(server.requests().back().target, "//api/show");
}

}  // namespace
}  // namespace quorvel::llm::ollama
