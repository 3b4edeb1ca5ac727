// Meeting inference and its review through the real program's IPC transport,
// with Ollama pointed at a fake server on 127.0.0.1: two runs of one meeting
// (the first waits for a reply that never comes), the event, the review
// commands and the queued sync push.
#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "framework/app_harness.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/program_events.h"
#include "support/running_program.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;
namespace json = quorvel::json;

// Wraps a model answer the way the chat endpoint returns it, under choices, message, content. The
// content is itself JSON text, and to_text escapes it into a string.
quorvel::testing::Reply chat_reply(std::string_view content) {
  const json::Value reply =
      json::Object{{"choices", json::Array{json::Object{{"message", json::Object{{"content", content}}}}}}};
  return quorvel::testing::Reply::json(200, json::to_text(reply));
}

// A second connection to the running program's database, used to prepare rows and to read columns
// that the IPC replies do not show in full.
class Database {
 public:
  // Build this only after initialize_fresh_database has been called, as the test's first statement
  // already needs the settings table.
  explicit Database(const RunningProgram& program) {
    auto conn = quorvel::database::Connection::open((program.data_dir() / "meeting_minutes.sqlite").string(), {});
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    conn_ = std::move(*conn);
  }
  // ASSERT_TRUE needs a function returning void. On failure it leaves only this function, and the
  // test that called it carries on.
  void run(const std::string& sql) { ASSERT_TRUE(conn_->execute_batch(sql).has_value()) << sql; }
  // Gives the text, the word NULL for a null column, or the error text of a failed query, so a
  // failure shows up in the caller's comparison.
  std::string text(const std::string& sql) {
    auto value = conn_->query_one<std::optional<std::string>>(sql);
    return value ? value->value_or("NULL") : value.error().text();
  }

 private:
  std::unique_ptr<quorvel::database::Connection> conn_;
};

// The first run has to be stuck in its chat request when the second one starts, and the review
// calls then work on the second run's document. The order of the steps matters throughout.
TEST(InferenceE2e, RunsSupersedeStoreAndAreReviewedOverIpc) {
  FakeHttpServer ollama;
  ollama.route("POST", "/api/show",
               quorvel::testing::Reply::json(200, R"({"modelfile":"","model_info":{"context_length":8192}})"));
  // This reply never arrives, so the first run can end only by being replaced. The chat route
  // lists it first, and the usable answer goes to the second run.
  quorvel::testing::Reply never;
  never.hang = true;
  ollama.route("POST", "/v1/chat/completions",
               std::vector<quorvel::testing::Reply>{
                   never, chat_reply(R"({"title":"Launch sync","meeting_type":"Stand-Up",)"
                                     R"("speaker_names":{"S1":"Dana"},"decisions":[{"text":"Launch Monday",)"
                                     R"("evidence_quote":"we launch on Monday"}],"action_items":[]})")});
  RunningProgram program(quorvel::framework::testing::fresh_dir("inference"), {{"QUORVEL_KEYCHAIN", "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database"), (Reply{200, "null"})) << program.log();
  ASSERT_EQ(program.call("api_save_transcript",
                         R"({"meetingTitle":"Standup","meetingId":"m1","transcripts":[)"
                         R"({"id":"a","text":"Dana here.","timestamp":"00:01","audio_start_time":1.0,"speaker":"1"},)"
                         R"({"id":"b","text":"So we launch on Monday.","timestamp":"00:05","audio_start_time":5.0}]})")
                .first,
            200);
  Database db(program);
  // Points the program at the fake server before either run starts, as the runs take their model
  // and endpoint from these settings.
  db.run("UPDATE settings SET provider = 'ollama', model = 'llama3', ollamaEndpoint = '" + ollama.url() + "'");

  // Listening before the runs start: the event of a run that ends at once
  // would otherwise pass before the stream is registered.
  quorvel::testing::ProgramEvents events(program.ipc_file());
  ASSERT_TRUE(events.wait_listening());

  // The call blocks until its run ends, so it needs its own thread while the test starts the
  // second run.
  auto first = std::async(std::launch::async, [&] {
    return program.call("api_infer_meeting_context", R"({"meetingId":"m1"})");
  });
  // The metadata look-up and the first chat request.
  ASSERT_TRUE(ollama.wait_for_requests(2, 30s)) << program.log();
  // The padded id must be trimmed to m1. Otherwise it would not count as the same meeting, and the
  // first run would not be replaced.
  const auto second = program.call("api_infer_meeting_context", R"({"meetingId":" m1 "})");
  ASSERT_EQ(second.first, 200) << second.second << program.log();
  EXPECT_TRUE(second.second.ends_with(R"(,"status":"ok"})")) << second.second;
  // The model's "Stand-Up" is normalised to standup, and a new suggestion starts as pending until
  // it is reviewed.
  EXPECT_NE(second.second.find(R"("meeting_type":{"status":"pending","text":"standup"})"), std::string::npos)
      << second.second;
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  // Being replaced is a normal outcome with status 200, and the reason field tells it apart from
  // other unavailable results.
  EXPECT_EQ(first.get(), (Reply{200, R"({"detail":"a newer suggestion run replaced this one",)"
                                     R"("reason":"superseded","status":"unavailable"})"}));
  // The event travels on a stream of its own and may arrive after the reply, so it is polled for.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return !events.payloads("inferred-context-ready").empty(); }))
      << program.log();
  // Exactly one event is expected: the run that was replaced must not announce a result.
  EXPECT_EQ(events.payloads("inferred-context-ready"), std::vector<std::string>{"\"m1\""});

  // The stored document is what the reply carried.
  const auto got = program.call("api_get_inferred_context", R"({"meetingId":"m1"})");
  ASSERT_EQ(got.first, 200);
  EXPECT_NE(second.second.find(got.second), std::string::npos);

  // The target uses the stored label 1, not the S1 that the model was shown; the column checked
  // below holds both.
  EXPECT_EQ(program.call("api_mark_inferred_applied", R"({"meetingId":"m1","target":"speaker:1"})").first, 200);
  // The prefix is a known kind but the id matches no decision, so this must fail without changing
  // the document.
  EXPECT_EQ(program.call("api_dismiss_inferred", R"({"meetingId":"m1","target":"decision:d9"})"),
            (Reply{400, R"("unknown decision id: d9")"}));
  EXPECT_EQ(program.call("api_dismiss_inferred", R"({"meetingId":"m1","target":"title"})").first, 200);
  // Gives the meeting a sync state before applying, because the reply below is expected to say
  // that a push was queued.
  db.run("UPDATE meetings SET vorlis_sync = 'pending' WHERE id = 'm1'");
  const auto applied = program.call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
  ASSERT_EQ(applied.first, 200) << applied.second;
  // The model returned one decision and no action items, so one insight is accepted. The title and
  // the speaker name are reviewed separately and do not add to this number.
  EXPECT_TRUE(applied.second.starts_with(R"({"accepted":1,)")) << applied.second;
  EXPECT_TRUE(applied.second.ends_with(R"("queued":true,"sent":true})")) << applied.second;
  // The queued row names only the kind of push and carries an empty payload, not the insights
  // themselves.
  EXPECT_EQ(db.text("SELECT kind || ' ' || payload_json FROM vorlis_sync_queue WHERE client_meeting_id = 'm1'"),
            "transcript {}");
  // Reads the raw column to show that the three review steps were all saved: the speaker applied,
  // the title dismissed and the decision accepted.
  const std::string column = db.text("SELECT inferred_context FROM meetings WHERE id = 'm1'");
  EXPECT_NE(column.find(R"("speaker_names":[{"label":"1","display":"S1","name":"Dana","status":"applied"}])"),
            std::string::npos)
      << column;
  EXPECT_NE(column.find(R"("title":{"text":"Launch sync","status":"dismissed"})"), std::string::npos) << column;
  EXPECT_NE(column.find(R"("accepted_insights":[{"type":"meeting_decision","text":"Launch Monday",)"),
            std::string::npos)
      << column;

  // Breaks the stored document from outside. The read must answer as if there were none, and the
  // damage shows only in the log checked at the end.
  db.run("UPDATE meetings SET inferred_context = 'not json' WHERE id = 'm1'");
  EXPECT_EQ(program.call("api_get_inferred_context", R"({"meetingId":"m1"})"), (Reply{200, "null"}));

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  // Read after the exit, so the log holds everything the program wrote. The first line looked for
  // proves that the second call replaced the first run, and that the first did not end for some
  // other reason.
  const std::string log = program.log();
  EXPECT_NE(log.find("inference: run 2 supersedes run 1 for meeting m1"), std::string::npos) << log;
  EXPECT_NE(log.find("inference: corrupt inferred_context for m1 ("), std::string::npos) << log;
}

}  // namespace
