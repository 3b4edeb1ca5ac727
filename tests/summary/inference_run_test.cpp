// Whole inference runs on a real database file with a chat double that can
// hold its reply: the unavailable answers, the budgets per provider, two
// runs of one meeting, the stored document and its event, and a review
// change made while a run waits for the model.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "json/json.h"
#include "summary/inference.h"
#include "summary/insight_model.h"
#include "summary/insights_fixture.h"
#include "summary_engine/client.h"
#include "support/fake_http_server.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

using namespace std::chrono_literals;
using quorvel::summary::testing::kCredentialService;
using shell::testing::ok;

// Bounds the blocking waits in these tests, so a run that never gets going or never ends shows up
// as a failed check instead of a hung test binary.
constexpr auto kWait = 30s;

// A reply naming speaker 1 and one decision, quoted from the segment texts
// the tests use.
constexpr std::string_view kGoodReply =
    R"(Here you go: {"title":"Release planning","meeting_type":"Planning","speaker_names":{"1":"Dana"},)"
    R"("decisions":[{"text":"Ship on Friday","evidence_quote":"we ship on Friday"}],"action_items":[]})";

// Records each request; replies from a script, or waits until released or
// until its token fires (then answers like the real chat call).
class ChatDouble {
 public:
  // The returned callable keeps a pointer to this object, so the double must outlive the runs that
  // use it. Call numbers start at 1, because the number is the request count after the push.
  InferenceChat chat(std::function<Result<std::string>(int call, std::stop_token)> script) {
    return [this, script = std::move(script)](const llm::LlmCompletionRequest& request, std::stop_token stop) {
      int call = 0;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        call = static_cast<int>(requests_.size());
      }
      // Both the wake-up and the script come after the lock is gone. A script may call hold(),
      // which takes the same mutex, so calling it under the lock would deadlock.
      changed_.notify_all();
      return script(call, stop);
    };
  }
  // Gives the same reply to every call and ignores the token, for tests in which nothing has to
  // overlap.
  InferenceChat replying(std::string reply) {
    return chat([reply](int, std::stop_token) -> Result<std::string> { return reply; });
  }
  // Blocks until release() or the token, bounded.
  Result<std::string> hold(std::stop_token stop, std::string reply) {
    std::unique_lock lock(mutex_);
    // The wait ends on release, on the token or at the time limit, and its result is not looked
    // at: after a timeout the reply is returned as if it had been released.
    changed_.wait_for(lock, stop, kWait, [&] { return released_; });
    // The token is asked first, so a cancelled call fails even if release() has happened too. The
    // word "cancelled" in the error matters, since the run turns such an error into the answer
    // "superseded".
    if (stop.stop_requested()) return Err("Summary generation was cancelled");
    return reply;
  }
  // The flag is never reset, so a release that comes before hold() is not lost, and later holds on
  // the same double return at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Counts the requests recorded since the double was made, not new ones. False means the time
  // limit passed first.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can read the requests while a run on another
  // thread adds to them.
  std::vector<llm::LlmCompletionRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed for the wait that takes a stop token. Recorded requests and the
  // release share this one variable, which is why the notifications wake all waiters.
  std::condition_variable_any changed_;
  std::vector<llm::LlmCompletionRequest> requests_;
  bool released_ = false;
};

// Adds to the shared fixture what a run needs from outside: the chat double and a metadata cache.
// GoogleTest builds a new fixture for each test, so neither carries state from one test to the
// next.
class InferenceRunTest : public testing::InsightsFixture {
 protected:
  // Builds a new environment per call but points each one at the same keychain and cache, so
  // several runs in one test share them as well as the database.
  Result<json::Value> run(std::string_view id, InferenceChat chat) {
    InferenceEnvironment env{.keychain = &keychain(), .chat = std::move(chat), .metadata_cache = &cache_};
    return infer_meeting_context(app(), pool(), id, env);
  }
  // Sets up a cloud provider with its key in the keychain. The ASSERT leaves just this helper when
  // it fails; the calling test goes on.
  void openai() {
    settings_row("openai", "gpt-test");
    ASSERT_TRUE(keychain().set(kCredentialService, "settings.openaiApiKey", "sk-sentinel"));
  }
  // A meeting whose segments let kGoodReply's quote and name stand.
  void planning_meeting(const std::string& id) {
    // "Dana" occurs in the first text and "we ship on Friday" in the second, so vetting against
    // the transcript drops neither. The first segment takes the helper's default speaker, which
    // the prompts show as S1.
    meeting(id);
    segment(id, id + "-a", "hi, Dana here", 1.0);
    segment(id, id + "-b", "so we ship on Friday", 2.0, std::string("2"));
  }
  // Reads the stored text as it is, without parsing. The tests expect the word NULL from it while
  // no document has been stored.
  std::string column(const std::string& id) { return query("SELECT inferred_context FROM meetings WHERE id = '" + id + "'"); }
  // Folds value and error into one string, so a single comparison tells an unavailable answer,
  // which is a successful result, from a real error.
  static std::string text(const Result<json::Value>& result) {
    return result ? json::to_text(*result) : "error: " + result.error();
  }
  // Takes the expected JSON from the production helper, so the tests pin the reason and the detail
  // rather than the layout around them.
  static std::string unavailable(std::string_view reason, std::string_view detail) {
    return json::to_text(unavailable_result(reason, detail));
  }

  llm::ollama::OllamaMetadataCache cache_;
  ChatDouble chat_;
};

// Each step supplies what the step before lacked: an id, a meeting, segments, a model, a usable
// provider. The answers therefore also fix the order in which a run makes its checks.
TEST_F(InferenceRunTest, UnavailableAnswersAndErrors) {
  EXPECT_EQ(text(run("   ", chat_.replying("{}"))), "error: meeting_id cannot be empty");
  EXPECT_EQ(text(run("nope", chat_.replying("{}"))), "error: meeting not found: nope");

  // The transcript is read before the model settings.
  meeting("bare");
  EXPECT_EQ(text(run(" bare ", chat_.replying("{}"))),
            unavailable("empty_transcript", "this meeting has no transcript segments"));
  planning_meeting("m1");
  EXPECT_EQ(text(run("m1", chat_.replying("{}"))), unavailable("no_model_configured", "no summary model configured"));
  EXPECT_TRUE(logged(logs_, "inference unavailable for m1: no summary model configured"));

  // A settings row for this provider is not enough by itself: the device must be paired as well,
  // and the run says so before it calls the model.
  settings_row("vorlis", "vorlis-default");
  EXPECT_EQ(text(run("m1", chat_.replying("{}"))),
            unavailable("not_paired", "pair this device with Vorlis to enable summaries"));
  // None of the six runs so far may have reached the model.
  EXPECT_TRUE(chat_.requests().empty());

  // The earlier row has to go, so that the provider set up next is the one the run picks.
  sql("DELETE FROM settings");
  openai();
  struct Case {
    std::string name;
    Result<std::string> reply;
    std::string answer;
    std::string log;
  };
  // The second case has no newer run at all: the word "cancelled" in the error is enough for
  // "superseded". In the third, the span from the first to the last brace covers two objects with
  // a comma between them, which is no JSON. An empty log means that no line is checked, not that
  // none may appear.
  const Case cases[] = {
      {"provider failure", Err("HTTP 500: boom"), unavailable("provider_error", "HTTP 500: boom"),
       "inference: provider call failed for m1: HTTP 500: boom"},
      {"any error naming cancelled", Err("the request was cancelled upstream"),
       unavailable("superseded", "a newer suggestion run replaced this one"), ""},
      {"no JSON object", std::string("[{\"title\":\"x\"},{\"title\":\"y\"}]"),
       unavailable("provider_error", "the model did not return a valid JSON object"),
       "inference: unparseable model output for m1: the model did not return a valid JSON object"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so that a line logged by an earlier case cannot satisfy a later one.
    logs_->clear();
    const Result<std::string> reply = c.reply;
    EXPECT_EQ(text(run("m1", chat_.chat([&](int, std::stop_token) { return reply; }))), c.answer) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(logs_, c.log)) << c.name;
    }
    // A failed run must take itself off the register and leave the column untouched, otherwise a
    // later case would start from leftovers.
    EXPECT_FALSE(registered_inference_run("m1").has_value()) << c.name;
    EXPECT_EQ(column("m1"), "NULL") << c.name;
  }
  EXPECT_FALSE(logged(logs_, "sk-sentinel"));
}

TEST_F(InferenceRunTest, TheBudgetFollowsTheModelsContext) {
  // 200 lines of 50 characters: 10,199 characters, an estimate of 3570 tokens.
  meeting("m1");
  // The default speaker puts "S1: " before the 46 characters, which makes 50, and 199 line feeds
  // join the 200 lines. The index doubles as start time and keeps the rows in order.
  for (int i = 0; i < 200; ++i) segment("m1", quorvel::format("s{}", i), std::string(46, 'x'), i);
  quorvel::testing::FakeHttpServer show;
  show.route("POST", "/api/show",
             quorvel::testing::Reply::json(
                 200, R"({"modelfile":"","details":{"family":"llama"},"model_info":{"llama.context_length":2900}})"));
  // Nothing listens on this port, so the context lookup fails. The address carries its own SQL
  // quotes, as the one of the working server does further down.
  const std::string refusing = quorvel::format("'http://127.0.0.1:{}'", quorvel::testing::closed_port());
  struct Case {
    std::string name;
    std::function<void()> configure;
    std::size_t lines;  // kept
    std::vector<std::string> logs;
  };
  // The figures fit 0.35 tokens a character with 1200 tokens held back from the context: 848 /
  // 0.35 gives 2422 characters, and 2422 / 51 gives 47 whole lines. To keep all 200 lines a model
  // needs 3570 + 1200 = 4770 tokens. Both Ollama cases name llama3 and share the cache, so the
  // later one also shows that the default used after a failed lookup does not stick to the working
  // address.
  const Case cases[] = {
      // 2048 - 1200 = 848 tokens: 2422 characters, 47 lines of 51.
      {"built-in model not in the catalogue",
       [&] { settings_row("builtin-ai", "no-such-model"); },
       47,
       {"inference: single JSON pass for m1 via builtinai/no-such-model (200 segments, truncated=true)"}},
      {"built-in catalogue model",
       [&] { settings_row("builtin-ai", summary_engine::builtin_model_catalog().front().name); },
       200,
       {"(200 segments, truncated=false)"}},
      // 4000 - 1200 = 2800 tokens: 8000 characters, 156 lines.
      {"unreachable Ollama",
       [&] { settings_row("ollama", "llama3", refusing); },
       156,
       {"inference: failed to fetch context for llama3: ", "— using default 4000"}},
      // 2900 - 1200 = 1700 tokens: 4857 characters, 95 lines.
      {"Ollama's reported context",
       [&] { settings_row("ollama", "llama3", "'" + show.url() + "'"); },
       95,
       {"inference: single JSON pass for m1 via ollama/llama3 (200 segments, truncated=true)"}},
      {"cloud provider", [&] { openai(); }, 200, {"via openai/gpt-test (200 segments, truncated=false)"}},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM settings");
    logs_->clear();
    c.configure();
    // A new double per case starts its request count at zero, which the check for exactly one
    // request relies on.
    ChatDouble chat;
    // An empty object is a valid reply that proposes nothing, so the run succeeds and the prompt
    // is what remains to be checked.
    ASSERT_TRUE(run("m1", chat.replying("{}")).has_value()) << c.name;
    ASSERT_EQ(chat.requests().size(), 1u) << c.name;
    const std::string prompt = chat.requests()[0].user_prompt;
    std::size_t lines = 0;
    // Counts the kept lines by their speaker prefix, which cannot occur inside a text made of x's.
    for (std::size_t at = prompt.find("S1: "); at != std::string::npos; at = prompt.find("S1: ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.lines) << c.name;
    // The note about truncation must be in the prompt exactly when lines were left out.
    EXPECT_EQ(prompt.find("truncated to fit") != std::string::npos, c.lines < 200) << c.name;
    for (const auto& line : c.logs) EXPECT_TRUE(logged(logs_, line)) << c.name;
  }
  // Just one case points at this server, and its single run asks for the context once.
  EXPECT_EQ(show.requests().size(), 1u);
}

// Follows one run from the rows through the prompt to the stored column, the answer, the event and
// the log.
TEST_F(InferenceRunTest, AStoredRunAnswersItsDocumentAndTellsTheFrontEnd) {
  openai();
  meeting("m1");
  // The start time orders the rows, NULL first.
  segment("m1", "late", "so we ship on Friday", 9.0, std::string("2"));
  segment("m1", "early", "hi, Dana here", std::nullopt);
  // Speaker 2 already has a name, so the prompt must show "Eve" and offer S1 alone for naming. The
  // old document is there to show what a new run replaces, the title, and what it keeps, the sent
  // time and the accepted insights.
  sql("UPDATE meetings SET speaker_names = '{\"2\":\"Eve\"}', inferred_context = "
      "'{\"version\":1,\"title\":{\"text\":\"Old\",\"status\":\"applied\"},\"insights_sent_at\":"
      "\"2026-01-02T03:04:05Z\",\"accepted_insights\":[{\"type\":\"meeting_decision\",\"text\":\"Old\","
      "\"evidence_quote\":\"old\"}]}' WHERE id = 'm1'");
  std::vector<std::string> events;
  std::mutex events_mutex;
  // The payload is JSON text, so the id arrives in quotes, and it is the trimmed id although the
  // run is started with blanks around it.
  const auto listener = app().listen("inferred-context-ready", [&](const std::string& payload) {
    std::lock_guard lock(events_mutex);
    events.push_back(payload);
  });

  auto answer = run("  m1 ", chat_.replying(std::string(kGoodReply)));
  app().unlisten(listener);
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const auto request = chat_.requests().at(0);
  EXPECT_EQ(request.user_prompt,
            "<transcript>\nS1: hi, Dana here\nEve: so we ship on Friday\n</transcript>\n\nReturn the JSON object now.");
  EXPECT_NE(request.system_prompt.find("speaker labels: [\"S1\"]."), std::string::npos);
  EXPECT_EQ(request.api_key, "sk-sentinel");
  EXPECT_EQ(request.model, "gpt-test");

  const std::string reply = json::to_text(*answer);
  // The start and the end of the text pin the alphabetical key order, in the outer object as well
  // as in the document inside it.
  EXPECT_TRUE(reply.starts_with(R"({"context":{"accepted_insights":[{"evidence_quote":"old",)")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("version":1},"status":"ok"})")) << reply;
  // The column must parse, equal the context in the answer, and come out byte for byte the same
  // when serialized again.
  auto stored = inferred_doc_from_json(column("m1"));
  ASSERT_TRUE(stored.has_value()) << column("m1");
  EXPECT_EQ(json::to_text(inferred_doc_to_value(*stored)), json::to_text(*answer->find("context")));
  EXPECT_EQ(serialize_inferred_doc(*stored), column("m1"));

  EXPECT_EQ(stored->provider, "openai");
  // The new proposal replaces a title that had been applied, and it starts out as pending. The
  // type below is stored in its normal form, "planning" for the reply's "Planning".
  EXPECT_EQ(stored->title, (InferredField{"Release planning", "pending"}));
  EXPECT_EQ(stored->meeting_type, (InferredField{"planning", "pending"}));
  EXPECT_EQ(stored->speaker_names, (std::vector<InferredSpeaker>{{"1", "S1", "Dana", "pending"}}));
  EXPECT_EQ(stored->decisions, (std::vector<InferredItem>{{"d1", "Ship on Friday", "we ship on Friday", "pending"}}));
  EXPECT_EQ(stored->insights_sent_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored->accepted_insights, (std::vector<AcceptedInsight>{{"meeting_decision", "Old", "old"}}));
  EXPECT_EQ(events, std::vector<std::string>{"\"m1\""});
  EXPECT_TRUE(logged(logs_, "inference: stored proposal for m1 (title=true, type=true, speakers=1, decisions=1, "
                              "action_items=0, dropped=0)"));
  EXPECT_FALSE(registered_inference_run("m1").has_value());
}

TEST_F(InferenceRunTest, ACorruptPreviousDocumentCountsAsNone) {
  openai();
  planning_meeting("m1");
  // The key "version" appears twice. The run goes on as if there were no earlier document, and the
  // new one carries an empty list of accepted insights.
  sql("UPDATE meetings SET inferred_context = '{\"version\":1,\"version\":2}' WHERE id = 'm1'");
  auto answer = run("m1", chat_.replying(std::string(kGoodReply)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::to_text(*answer->find("context")->find("accepted_insights")), "[]");
  EXPECT_FALSE(logged(logs_, "corrupt"));
}

TEST_F(InferenceRunTest, ANewerRunSupersedesTheOneWaitingForTheModel) {
  openai();
  planning_meeting("m1");
  std::atomic<int> events = 0;
  const auto listener = app().listen("inferred-context-ready", [&](const std::string&) { ++events; });
  const InferenceChat chat = chat_.chat([&](int call, std::stop_token stop) -> Result<std::string> {
    // This call is never released, so unless its token fires it sits out the time limit and then
    // returns a valid reply, which would not give the expected "superseded".
    if (call == 1) return chat_.hold(stop, "{}");
    return std::string(kGoodReply);
  });
  // The future of std::async waits in its destructor. It is declared after the chat it uses, so a
  // failed ASSERT still lets the run finish before the chat goes away.
  auto first = std::async(std::launch::async, [&] { return run("m1", chat); });
  // Without this wait the second run might reach the model first and take call number 1. It also
  // makes sure that the first run is registered when its number is read.
  ASSERT_TRUE(chat_.wait_for_requests(1));
  const uint64_t first_number = registered_inference_run("m1").value();

  // Runs on the test's own thread. Its start fires the first run's token, which is what ends the
  // hold.
  auto second = run("m1", chat);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(json::to_text(*second->find("status")), "\"ok\"");
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(text(first.get()), unavailable("superseded", "a newer suggestion run replaced this one"));
  app().unlisten(listener);

  EXPECT_TRUE(logged(logs_,
      quorvel::format("inference: run {} supersedes run {} for meeting m1", first_number + 1, first_number)));
  // The run that stored tells the front end; the superseded one stays silent.
  EXPECT_EQ(events.load(), 1);
  EXPECT_NE(column("m1").find("Release planning"), std::string::npos);
  EXPECT_FALSE(registered_inference_run("m1").has_value());
}

// Here cancelling does not help, because the first call returns a good reply in spite of its
// token. The run must notice before it stores that it is no longer the newest.
TEST_F(InferenceRunTest, AReplyThatArrivesAfterANewerRunBeganIsNotStored) {
  openai();
  planning_meeting("m1");
  std::promise<void> newer_began;
  auto began = newer_began.get_future().share();
  const InferenceChat chat = chat_.chat([&](int call, std::stop_token) -> Result<std::string> {
    // The error text avoids the word "cancelled" on purpose: a timeout here then reads as a
    // provider error and cannot pass for "superseded".
    if (call == 1) {
      // The first reply ignores its token and comes once the newer run is on.
      if (began.wait_for(kWait) != std::future_status::ready) return Err("test: the newer run never began");
      return std::string(kGoodReply);
    }
    newer_began.set_value();
    // A default stop token never fires, so this call stays open until release() and the test can
    // look at the column in between. set_value() works once, so a third call would throw.
    return chat_.hold(std::stop_token(), R"({"title":"Newer"})");
  });
  auto first = std::async(std::launch::async, [&] { return run("m1", chat); });
  ASSERT_TRUE(chat_.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { return run("m1", chat); });

  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(text(first.get()), unavailable("superseded", "a newer suggestion run replaced this one"));
  // The newer run is still held at this point, so any text in the column could have come from the
  // outdated reply alone.
  EXPECT_EQ(column("m1"), "NULL");
  chat_.release();
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(second.get().has_value());
  EXPECT_NE(column("m1").find("\"Newer\""), std::string::npos) << column("m1");
}

TEST_F(InferenceRunTest, AnApplyWhileTheModelWorksSurvivesTheStore) {
  openai();
  planning_meeting("m1");
  // Leaves one pending decision for the apply call to accept while the new run is busy.
  sql("UPDATE meetings SET vorlis_sync = NULL, inferred_context = '{\"version\":1,\"decisions\":[{\"id\":\"d1\","
      "\"text\":\"Ship\",\"evidence_quote\":\"we ship on Friday\",\"status\":\"pending\"}]}' WHERE id = 'm1'");
  const InferenceChat chat = chat_.chat([&](int, std::stop_token stop) { return chat_.hold(stop, std::string(kGoodReply)); });
  auto running = std::async(std::launch::async, [&] { return run("m1", chat); });
  // The request has been made, so whatever the run read before it called the model predates the
  // apply below.
  ASSERT_TRUE(chat_.wait_for_requests(1));

  const auto applied = call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
  ASSERT_TRUE(applied.ok) << applied.body;
  EXPECT_NE(applied.body.find(R"("accepted":1,)"), std::string::npos) << applied.body;
  chat_.release();
  ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
  auto answer = running.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();

  auto stored = inferred_doc_from_json(column("m1"));
  ASSERT_TRUE(stored.has_value());
  // The accepted insight and the sent time came into being during the wait. Both survive only if
  // the store takes them from the row as it is then, not from what was read earlier.
  EXPECT_EQ(stored->accepted_insights,
            (std::vector<AcceptedInsight>{{"meeting_decision", "Ship", "we ship on Friday"}}));
  EXPECT_TRUE(stored->insights_sent_at.has_value());
  // The proposals are the run's own, all pending.
  ASSERT_EQ(stored->decisions.size(), 1u);
  // The new decision has the id d1 just like the accepted one, yet the accepted status must not
  // pass over to it.
  EXPECT_EQ(stored->decisions[0].status, "pending");
  EXPECT_EQ(json::to_text(*answer->find("context")), json::to_text(inferred_doc_to_value(*stored)));
}

}  // namespace
}  // namespace quorvel::summary
