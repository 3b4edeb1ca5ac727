#include "llm/ollama/ollama.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace quorvel::llm::ollama {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;
using quorvel::testing::TempDir;

constexpr std::string_view kTags =
    R"({"models":[{"name":"llama3:8b","model":"llama3:8b","modified_at":"2024-05-01T10:00:00Z","size":4661224676},)"
    R"({"name":"tiny","model":"tiny:latest","modified_at":"m","size":1536}]})";

const std::vector<OllamaModelEntry> kTagsEntries = {{"llama3:8b", "llama3:8b", "4.3 GB", "2024-05-01T10:00:00Z"},
                                                    {"tiny", "tiny:latest", "1.5 KB", "m"}};

constexpr std::string_view kTable =
    "NAME            ID              SIZE      MODIFIED\n"
    "llama3:8b       365c0bd3c000    4.7 GB    2 weeks ago\n"
    "three           fields          only\n"
    "\n"
    "phi3:mini       4f2222927938    2.2 GB\n";

const std::vector<OllamaModelEntry> kTableEntries = {{"llama3:8b", "365c0bd3c000", "4.7 GB", "2 weeks ago"},
                                                     {"phi3:mini", "4f2222927938", "2.2 GB", ""}};

// A refused port whose number has no "404" in it: the client stops retrying
// once an error text holds "404", and a refused connection's text holds the
// address.
int refused_port_without_404() {
  for (;;) {
    const int port = closed_port();
    if (std::to_string(port).find("404") == std::string::npos) return port;
  }
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

// A fake `ollama` in a bin folder first on PATH; it notes each run.
class OllamaListTest : public ::testing::Test {
 protected:
  OllamaListTest() {
    std::filesystem::create_directories(bin_);
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    settings_.default_endpoint = quorvel::format("http://127.0.0.1:{}", refused_port_without_404());
    settings_.attempt_limit = 5s;
    settings_.first_retry_wait = 10ms;
    settings_.second_retry_wait = 20ms;
  }
  ~OllamaListTest() override { setenv("PATH", saved_path_.c_str(), 1); }

  void fake_ollama(const std::string& body) {
    std::ofstream out(bin_ / "ollama");
    out << "#!/bin/sh\necho run >> '" << ran_.string() << "'\n" << body << "\n";
    out.close();
    std::filesystem::permissions(bin_ / "ollama", std::filesystem::perms::owner_all);
  }
  void fake_table(std::string_view table) { fake_ollama("printf '" + escaped(table) + "'"); }
  bool cli_ran() const { return std::filesystem::exists(ran_); }

  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path ran_ = dir_ / "ran";
  std::string saved_path_;
  OllamaListSettings settings_;
};

TEST_F(OllamaListTest, CliReadsTheTable) {
  struct Case {
    std::string name, output;
    std::vector<OllamaModelEntry> expected;
  };
  std::vector<Case> cases = {
      {"lf", std::string(kTable), kTableEntries},
      {"crlf", crlf(kTable), kTableEntries},
      {"no final line feed", "NAME ID SIZE MODIFIED\nx y 1 MB 3 days ago", {{"x", "y", "1 MB", "3 days ago"}}},
      {"first line skipped whatever it holds", "a b 1 KB now\nc d 2 KB later", {{"c", "d", "2 KB", "later"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_table(c.output);
    auto listed = list_ollama_models_cli(settings_);
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(*listed, c.expected);
  }
}

TEST_F(OllamaListTest, CliFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> script;  // none: no ollama on PATH
    OllamaListError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"header only", "printf 'NAME ID SIZE MODIFIED\\n'", OllamaListError::Kind::NoModelsFound,
       "No models found on the Ollama server. Please pull models using 'ollama pull <model>'."},
      {"rows too short", "printf 'NAME\\na b c\\n'", OllamaListError::Kind::NoModelsFound,
       "No models found on the Ollama server. Please pull models using 'ollama pull <model>'."},
      {"exit 1", "printf 'boom\\n' >&2; exit 1", OllamaListError::Kind::ServerError,
       "Ollama server error: Ollama CLI error: boom\n"},
      {"hang", "exec sleep 30", OllamaListError::Kind::ServerError,
       "Ollama server error: Ollama CLI error: the ollama program did not finish within 300 milliseconds"},
      {"missing", std::nullopt, OllamaListError::Kind::Network,
       "Network error: Ollama CLI not found or not in PATH: No such file or directory (os error 2). Please check "
       "your connection and endpoint URL."},
  };
  settings_.cli_limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_ / "ollama");
    if (c.script) fake_ollama(*c.script);
    auto start = std::chrono::steady_clock::now();
    auto listed = list_ollama_models_cli(settings_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, c.kind);
    EXPECT_EQ(listed.error().text, c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(OllamaListTest, CliIsNotLookedForInTheWorkingFolder) {
  fake_table(kTable);
  setenv("PATH", ".:/usr/bin:/bin", 1);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(bin_);
  auto listed = list_ollama_models_cli(settings_);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, OllamaListError::Kind::Network);
  EXPECT_FALSE(cli_ran());
}

TEST_F(OllamaListTest, AnswersTheServersModels) {
  FakeHttpServer remote("127.0.0.2");
  remote.route("GET", "/api/tags", Reply::json(200, std::string(kTags)));
  auto listed = get_ollama_models(remote.url(), settings_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, kTagsEntries);
  EXPECT_EQ(remote.requests().size(), 1u);
}

TEST_F(OllamaListTest, TrailingSlashGivesDoubleSlash) {
  FakeHttpServer server;
  server.route("GET", "//api/tags", Reply::json(200, std::string(kTags)));
  auto listed = get_ollama_models(server.url("/"), settings_);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "//api/tags");
}

TEST_F(OllamaListTest, EndpointWithoutSchemeIsRefusedUntried) {
  fake_table(kTable);
  for (std::string endpoint : {"localhost:11434", "127.0.0.1:11434", "HTTP://127.0.0.1:11434", " http://x"}) {
    EXPECT_EQ(get_ollama_models(endpoint, settings_).error(),
              "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");
  }
  EXPECT_FALSE(cli_ran());
}

// Each row: what the server does, for a remote and a local endpoint, and
// whether the command line then runs (it prints kTable).
TEST_F(OllamaListTest, HttpFailuresAndTheCommandLine) {
  const int refused = refused_port_without_404();
  const std::string cannot_connect = quorvel::format(
      "Network error: Cannot connect to http://127.0.0.2:{} (Failed to connect to 127.0.0.2 port {} after ",
      refused, refused);
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: connections are refused
    size_t requests;
    std::string remote_error;  // the answer for the remote endpoint
    bool cli;                  // a local endpoint falls back to the command line
  };
  std::vector<Case> cases = {
      {"500 thrice", Reply::json(500, "{}"), 3,
       "Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error", true},
      {"404 once", Reply::json(404, "{}"), 1,
       "Ollama server error: HTTP 404 Not Found: Server returned an error", true},
      {"element without size", Reply::json(200, R"({"models":[{"name":"a","model":"a","modified_at":"m"}]})"), 3,
       "Failed after 2 retries: Failed to parse server response: missing field `size`", true},
      {"empty list", Reply::json(200, R"({"models":[]})"), 1,
       "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.", false},
      {"refused", std::nullopt, 0, "Failed after 2 retries: " + cannot_connect, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer remote("127.0.0.2");
    FakeHttpServer local;
    if (c.reply) {
      remote.route("GET", "/api/tags", *c.reply);
      local.route("GET", "/api/tags", *c.reply);
    }
    std::string remote_url = c.reply ? remote.url() : quorvel::format("http://127.0.0.2:{}", refused);
    std::filesystem::remove(ran_);

    fake_table(kTable);
    auto answer = get_ollama_models(remote_url, settings_);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.remote_error)) << answer.error();
    EXPECT_EQ(remote.requests().size(), c.requests);
    EXPECT_FALSE(cli_ran());

    if (!c.reply) continue;
    auto from_cli = get_ollama_models(local.url(), settings_);
    EXPECT_EQ(local.requests().size(), c.requests);
    EXPECT_EQ(cli_ran(), c.cli);
    if (c.cli) {
      ASSERT_TRUE(from_cli) << from_cli.error();
      EXPECT_EQ(*from_cli, kTableEntries);
    } else {
      EXPECT_EQ(from_cli.error(), c.remote_error);
    }

    fake_ollama("printf 'boom' >&2; exit 1");
    auto both = get_ollama_models(local.url(), settings_);
    if (c.cli) {
      ASSERT_FALSE(both);
      EXPECT_TRUE(both.error().ends_with("\n\nAlso tried CLI: Ollama server error: Ollama CLI error: boom"))
          << both.error();
      EXPECT_TRUE(both.error().starts_with(c.remote_error.substr(0, 40))) << both.error();
    }
  }
}

TEST_F(OllamaListTest, AbsentOrEmptyEndpointTriesTheCommandLine) {
  std::filesystem::remove(bin_ / "ollama");
  const std::string missing =
      "\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: No such file or directory (os error "
      "2). Please check your connection and endpoint URL.";
  auto absent = get_ollama_models(std::nullopt, settings_);
  const std::string refused = quorvel::format("Failed after 2 retries: Network error: Cannot connect to {} (",
                                              settings_.default_endpoint);
  const std::string checked = "). Please check if the server is running.. Please check your connection and endpoint URL.";
  EXPECT_TRUE(absent.error().starts_with(refused)) << absent.error();
  EXPECT_TRUE(absent.error().ends_with(checked + missing)) << absent.error();
  auto empty = get_ollama_models("", settings_);
  EXPECT_TRUE(empty.error().starts_with("Failed after 2 retries: Network error: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(missing)) << empty.error();

  fake_table(kTable);
  auto listed = get_ollama_models("", settings_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, kTableEntries);
}

TEST_F(OllamaListTest, LoopbackIsASubstringTest) {
  fake_table(kTable);
  FakeHttpServer remote("127.0.0.2");
  remote.route("GET", "/x/localhost/api/tags", Reply::json(500, "{}"));
  remote.route("GET", "/api/tags", Reply::json(500, "{}"));
  EXPECT_TRUE(get_ollama_models(remote.url("/x/localhost"), settings_));
  EXPECT_TRUE(cli_ran());
  std::filesystem::remove(ran_);
  EXPECT_FALSE(get_ollama_models(remote.url(), settings_));
  EXPECT_FALSE(cli_ran());
}

TEST_F(OllamaListTest, RetriesWaitThreeHundredThenSixHundredMilliseconds) {
  settings_.first_retry_wait = 300ms;
  settings_.second_retry_wait = 600ms;
  FakeHttpServer remote("127.0.0.2");
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> seen;
  remote.route("GET", "/api/tags", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    seen.push_back(std::chrono::steady_clock::now());
    return Reply::json(500, "{}");
  });
  EXPECT_FALSE(get_ollama_models(remote.url(), settings_));
  std::lock_guard lock(mutex);  // the server's threads wrote it
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[1] - seen[0], 300ms);
  EXPECT_GE(seen[2] - seen[1], 600ms);
}

TEST_F(OllamaListTest, SilentServerTimesOutWithoutTheCommandLine) {
  fake_table(kTable);
  // The second attempt has time to reach the server before the overall limit.
  settings_.overall_limit = 3000ms;
  settings_.attempt_limit = 2000ms;
  settings_.first_retry_wait = 100ms;
  Reply silent = Reply::json(200, std::string(kTags));
  silent.hang = true;
  FakeHttpServer local;
  local.route("GET", "/api/tags", silent);
  auto start = std::chrono::steady_clock::now();
  auto answer = get_ollama_models(local.url(), settings_);
  EXPECT_EQ(answer.error(), "Request timed out after 3 seconds. Please check if the Ollama server is running.");
  // Attempt 1 is cut by the overall limit: no third attempt.
  EXPECT_TRUE(local.wait_for_requests(2, 10s));
  EXPECT_EQ(local.requests().size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(cli_ran());
}

TEST_F(OllamaListTest, WaitsAreCutByTheOverallLimit) {
  settings_.overall_limit = 2000ms;
  settings_.first_retry_wait = 60s;
  FakeHttpServer remote("127.0.0.2");
  remote.route("GET", "/api/tags", Reply::json(500, "{}"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_ollama_models(remote.url(), settings_).error(),
            "Request timed out after 2 seconds. Please check if the Ollama server is running.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(remote.wait_for_requests(1, 10s));
  EXPECT_EQ(remote.requests().size(), 1u);
}

TEST(OllamaDefaultsTest, LimitsAndTexts) {
  OllamaListSettings defaults;
  EXPECT_EQ(OllamaListError::timeout(defaults.overall_limit).text,
            "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  EXPECT_EQ(defaults.attempt_limit, 3s);
  EXPECT_EQ(defaults.first_retry_wait, 300ms);
  EXPECT_EQ(defaults.second_retry_wait, 600ms);
  EXPECT_EQ(defaults.cli_limit, 10s);
}

TEST(OllamaEndpointTest, DisplayLeavesOutUserInfoAndQuery) {
  struct Case {
    std::string endpoint, shown;
  };
  for (const auto& c : std::vector<Case>{{"http://user:pw@host", "http://host"},
                                         {"https://u@h:1/p/x?token=a#f", "https://h:1/p/x"},
                                         {"http://h:1/a@b", "http://h:1/a@b"},
                                         {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
                                         {"", ""}}) {
    EXPECT_EQ(endpoint_for_display(c.endpoint), c.shown);
  }
}

TEST_F(OllamaListTest, ErrorTextLeavesOutUserInfoAndQuery) {
  const int port = closed_port();
  auto answer = get_ollama_models(quorvel::format("http://user:s3cret@127.0.0.2:{}/?token=t0ken", port), settings_);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(quorvel::format("Cannot connect to http://127.0.0.2:{}/ (", port)), std::string::npos)
      << answer.error();
  EXPECT_EQ(answer.error().find("s3cret"), std::string::npos);
  EXPECT_EQ(answer.error().find("t0ken"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::llm::ollama
