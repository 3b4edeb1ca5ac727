/*
 * Runs Ollama pulls and deletes against a fake HTTP server and compares two outcomes: the answer
 * given to the caller and the events seen by listeners. The fixture registers its listeners before
 * a test body starts, so no event of a pull is missed. A test scripts a reply, calls pull, then
 * drains the collected events so that the next check starts empty. Several pulls are repeated
 * under one name, because a name still marked as busy would change the second answer.
 */
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "llm/ollama/ollama.h"
#include "shell/dispatch_harness.h"
#include "support/fake_http_server.h"

namespace quorvel::llm::ollama {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::Chunk;
using quorvel::testing::closed_port;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

// Every download event, as "event payload", in the order emitted.
class PullTest : public ::testing::Test {
 protected:
  // Limits of 2 seconds make a hanging pull fail instead of blocking the run. Tests may change
  // settings_ up to the call, since it is handed over with each pull.
  PullTest() {
    for (auto event : {kDownloadProgressEvent, kDownloadCompleteEvent, kDownloadErrorEvent}) {
      ids_.push_back(harness_.handle().listen(std::string(event), [this, event](const std::string& payload) {
        // Pulls can run on two threads at once, so storing and draining share this lock.
        std::lock_guard lock(mutex_);
        events_.push_back(quorvel::format("{} {}", event, payload));
      }));
    }
    settings_.default_endpoint = server_.url();
    settings_.pull_head_limit = 2s;
    settings_.pull_stall_limit = 2s;
  }
  // The listeners capture this and write to events_ under mutex_. Both members are destroyed
  // before harness_, which is declared first, so the listeners have to go before that.
  ~PullTest() override {
    for (auto id : ids_) harness_.handle().unlisten(id);
  }

  Status pull(const std::string& model) { return pull_ollama_model(harness_.handle(), model, std::nullopt, settings_); }

  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Pieces are chunks, not lines: the caller supplies the line feeds, so a piece may hold two
  // lines, half a line or half a UTF-8 character.
  static Reply stream(std::vector<std::string> pieces, Reply::End end = Reply::End::Finish) {
    Reply reply;
    reply.content_type = "application/x-ndjson";
    for (auto& piece : pieces) reply.chunks.push_back({20ms, std::move(piece)});
    reply.end = end;
    return reply;
  }

  shell::testing::DispatchHarness harness_;
  FakeHttpServer server_;
  OllamaManageSettings settings_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<framework::ListenerId> ids_;
};

// Builds the exact text a listener stores, key order included. The name goes in unescaped, so it
// must need no JSON escaping.
std::string progress(std::string_view model, int value) {
  return quorvel::format(R"(ollama-model-download-progress {{"modelName":"{}","progress":{}}})", model, value);
}
std::string complete(std::string_view model) {
  return quorvel::format(R"(ollama-model-download-complete {{"modelName":"{}"}})", model);
}
std::string error(std::string_view model, std::string_view text) {
  return quorvel::format(R"(ollama-model-download-error {{"modelName":"{}","error":"{}"}})", model, text);
}

// Answer and event text are listed apart because they can differ: a refused pull answers "Failed
// to pull model (HTTP 500 ...): boom", while its event starts at "HTTP 500".
struct PullCase {
  std::string label;
  Reply reply;
  std::optional<std::string> answer;  // the error text, or nullopt for success
  std::vector<std::string> events;    // with the model name "m"
  std::chrono::milliseconds stall_limit = 2s;
};

// Each case runs twice: the name is free again at once, whatever the end.
TEST_F(PullTest, ReportStreamsEndAsTheServerSays) {
  // Percentages lose their fraction and are sent on change: 250 of 1000 gives 25, and 259 of 1000
  // is 25.9, again 25, so no second event. A count of 0 at the start, a total of 0, a fractional
  // count and lines that are not JSON give no event and do not fail the pull. An error line ends
  // it: the 4 of 4 that follows would be 100 and is not reported.
  const std::vector<PullCase> cases = {
      {"progress only on change",
       stream({"{\"status\":\"pulling manifest\"}\n", "{\"total\":1000,\"completed\":0}\n",
               "{\"total\":1000,\"completed\":250}\n{\"total\":1000,\"completed\":259}\n",
               "not json\n\n   \n{\"total\":1000,\"completed\":1000}\n", "{\"status\":\"success\"}\n"}),
       std::nullopt,
       {progress("m", 25), progress("m", 100), complete("m")}},
      {"no usable numbers", stream({"{\"total\":0,\"completed\":0}\n{\"total\":10,\"completed\":2.5}\n"}),
       std::nullopt, {complete("m")}},
      {"lines split mid-line and mid-character",
       stream({"{\"total\":4,\"comp", "leted\":1}\r\n{\"error\":\"caf\xc3", "\xa9\"}\n{\"total\":4,\"completed\":4}\n"}),
       "Ollama error: caf\u00e9", {progress("m", 25), error("m", "Ollama error: caf\u00e9")}},
      {"last error line without line feed", stream({"{\"total\":2,\"completed\":1}\n", "{\"error\":\"disk full\"}"}),
       "Ollama error: disk full", {progress("m", 50), error("m", "Ollama error: disk full")}},
      {"no success line still completes", stream({}), std::nullopt, {complete("m")}},
      {"server refuses", Reply::text(500, "boom"), "Failed to pull model (HTTP 500 Internal Server Error): boom",
       {error("m", "HTTP 500 Internal Server Error: boom")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.route("POST", "/api/pull", c.reply);
    for (int run = 0; run < 2; ++run) {
      auto answer = pull("m");
      if (c.answer) {
        // error() may be read only on a failed answer, so the test has to stop here if the pull
        // succeeded.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), *c.answer);
      } else {
        EXPECT_TRUE(answer) << answer.error();
      }
      EXPECT_EQ(take_events(), c.events);
    }
  }
  EXPECT_EQ(server_.requests().at(0).body, R"({"name":"m","stream":true})");
}

TEST_F(PullTest, BrokenStreamsFailAndFreeTheName) {
  Reply dropped = stream({"{\"total\":2,\"completed\":1}\n"}, Reply::End::Drop);
  Reply stalled = stream({"{\"total\":2,\"completed\":1}\n"}, Reply::End::Stall);
  // Short enough to end the stalled stream quickly, yet well above the 20ms given to a chunk.
  settings_.pull_stall_limit = 150ms;
  for (const auto& reply : {dropped, stalled}) {
    server_.route("POST", "/api/pull", reply);
    for (int run = 0; run < 2; ++run) {
      auto answer = pull("broken");
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("Failed to read stream: ")) << answer.error();
      auto events = take_events();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], progress("broken", 50));
      // Unlike a refused pull, a broken stream puts the same text in the event and the answer.
      EXPECT_EQ(events[1], error("broken", answer.error()));
    }
  }
}

TEST_F(PullTest, ALineThatNeverEndsFailsAtTheLineCap) {
  // Within the cap a long line is still read; past it the pull fails while
  // the line is still coming, and the server would have gone on.
  settings_.pull_line_limit = 64;
  // The first line has 25 bytes and passes. The blanks then reach 40, still within 64, and then 80
  // with no line feed. The stall keeps the connection open, so the end of the stream cannot be
  // what fails the pull.
  Reply endless = stream({"{\"total\":2,\"completed\":1}\n", std::string(40, ' '), std::string(40, ' ')},
                         Reply::End::Stall);
  server_.route("POST", "/api/pull", endless);
  auto answer = pull("endless");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to read stream: a line is longer than the 64 byte limit");
  EXPECT_EQ(take_events(), (std::vector<std::string>{progress("endless", 50), error("endless", answer.error())}));
  // An error line is cut to an excerpt before it becomes the answer.
  settings_.pull_line_limit = OllamaManageSettings{}.pull_line_limit;
  // This line has 5012 bytes, so it needs the default limit back. The first 1000 letters of the
  // message stay, followed by an ellipsis.
  server_.route("POST", "/api/pull", stream({"{\"error\":\"" + std::string(5000, 'e') + "\"}\n"}));
  auto long_error = pull("endless");
  ASSERT_FALSE(long_error);
  EXPECT_EQ(long_error.error(), "Ollama error: " + std::string(1000, 'e') + "\u2026");
}

TEST_F(PullTest, OnlyTheHeadAndSilenceAreBounded) {
  // Longer in total than either limit, but never silent for long.
  settings_.pull_head_limit = 1500ms;
  settings_.pull_stall_limit = 1500ms;
  Reply slow;
  // Eight chunks at 300ms take about 2400ms, past the 1500ms limits, though no single gap comes
  // near them. A deadline on the whole transfer would fail this pull.
  for (int i = 1; i <= 8; ++i) slow.chunks.push_back({300ms, quorvel::format("{{\"total\":8,\"completed\":{}}}\n", i)});
  server_.route("POST", "/api/pull", slow);
  const Status slow_pull = pull("slow");
  ASSERT_TRUE(slow_pull) << slow_pull.error();
  const std::vector<std::string> events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), complete("slow"));

  Reply hang;
  hang.hang = true;
  server_.route("POST", "/api/pull", hang);
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(pull("slow").error(),
              "Download timed out. The model may be large, please try using the Ollama CLI: ollama pull slow");

  // An explicit endpoint takes the place of default_endpoint, which still points at the running
  // server.
  const int port = closed_port();
  const std::string stopped = quorvel::format("http://127.0.0.1:{}", port);
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(pull_ollama_model(harness_.handle(), "slow", stopped, settings_).error(),
              quorvel::format("Cannot connect to {}. Please check if the Ollama server is running.", stopped));
  // Failing before a reply head arrives gives an answer but no error event, whereas a 500 reply
  // gives both.
  EXPECT_TRUE(take_events().empty());
}

TEST_F(PullTest, TwoPullsOfOneModelAdmitOne) {
  Reply late = stream({"{\"total\":2,\"completed\":2}\n"});
  // The held-back reply keeps one pull in flight while the other starts. With an instant reply,
  // both could succeed in turn.
  late.delay = 300ms;
  server_.route("POST", "/api/pull", late);
  Status first, second;
  std::thread a([&] { first = pull("twice"); });
  std::thread b([&] { second = pull("twice"); });
  a.join();
  b.join();
  // Either thread may win, so exactly one success is required and the loser's text is checked.
  // Reading both results without a lock is fine after the joins.
  ASSERT_NE(first.has_value(), second.has_value());
  EXPECT_EQ((first ? second : first).error(), "Model twice is already being downloaded");
  // The loser is turned away before it contacts the server, and it emits no event.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(take_events(), (std::vector<std::string>{progress("twice", 100), complete("twice")}));
}

TEST_F(PullTest, DeleteAnswersAsTheServerSays) {
  // The listed replies are served in order: 200 to the first delete, 404 to the second.
  server_.route("DELETE", "/api/delete", std::vector<Reply>{Reply::json(200, ""), Reply::text(404, "model not found")});
  EXPECT_TRUE(delete_ollama_model("gone", std::nullopt, settings_));
  EXPECT_EQ(delete_ollama_model("gone", std::nullopt, settings_).error(),
            "Failed to delete model (HTTP 404 Not Found): model not found");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[0].body, R"({"name":"gone"})");

  Reply hang;
  hang.hang = true;
  server_.route("DELETE", "/api/delete", hang);
  settings_.delete_limit = 100ms;
  EXPECT_EQ(delete_ollama_model("gone", std::nullopt, settings_).error(), "Delete request timed out for model: gone");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(PullTest, CommandsAnswerThroughTheDispatcher) {
  server_.route("POST", "/api/show", Reply::json(200, R"({"modelfile":"PARAMETER num_ctx 12345"})"));
  server_.route("POST", "/api/pull", stream({"{\"status\":\"success\"}\n"}));
  server_.route("DELETE", "/api/delete", Reply::json(200, ""));
  // settings_ is not passed to these commands, so the endpoint in the arguments is what leads them
  // to the fake server.
  const std::string args = quorvel::format(R"({{"modelName":"via-ipc","endpoint":"{}"}})", server_.url());
  EXPECT_EQ(harness_.call("get_ollama_model_context", args), shell::testing::ok("12345"));
  EXPECT_EQ(harness_.call("pull_ollama_model", args), shell::testing::ok("null"));
  EXPECT_EQ(harness_.call("delete_ollama_model", args), shell::testing::ok("null"));
  EXPECT_EQ(take_events(), std::vector<std::string>{complete("via-ipc")});
}

}  // namespace
}  // namespace quorvel::llm::ollama
