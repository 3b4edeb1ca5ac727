// The summary job commands through the dispatcher on a real database file:
// starting a job, polling its row, cancelling it, and the detected-language
// commands. Jobs run for real (processor and chat client) against a fake
// Ollama server on 127.0.0.1.
#include "summary/commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "database/repositories/summary.h"
#include "json/json.h"
#include "summary/fake_ollama.h"
#include "summary/insights_fixture.h"
#include "summary/registry.h"
#include "summary/service/job.h"
#include "support/file_bytes.h"
#include "support/full_runtime.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::read_bytes;
using quorvel::summary::testing::FakeOllama;
using shell::testing::err;
using shell::testing::ok;

// Compact and with sorted keys, the form in which the status answer prints "data", so one constant
// matches both the stored column and the reply.
constexpr const char* kPreviousWithEnglish = R"({"english_cache":{"markdown":"Old EN"},"markdown":"Old"})";
// Compared verbatim with the stored transcript_text, and also used as the English sample in the
// language vote.
constexpr const char* kTranscript =
    "We reviewed the release plan for the new billing page. Maria said the payment tests are green and the "
    "documentation is ready. We agreed to ship the release on Friday after the final review with the team.";

// Gives each test the meeting m1 with a real folder and model settings that lead to the fake
// server. Jobs run on other threads, so tests read their progress from the database row and the
// log, with bounded waits. ollama_ belongs to the derived class and is destroyed before the base
// fixture's members; a test that starts a job therefore waits for the job's last log line before
// it returns.
class SummaryJobCommandsTest : public testing::InsightsFixture {
 protected:
  // The base must be set up first, since the harness directory and the database are used right
  // after. The meeting row comes before any job, because the job tables refer to it by foreign
  // key.
  void SetUp() override {
    InsightsFixture::SetUp();
    folder_ = harness_.dir() / "Weekly_2026-12-15_10-00";
    fs::create_directories(folder_);
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m1', 'Weekly', "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '" + folder_.string() + "')");
    // The URL is passed with its SQL quotes already around it.
    settings_row("ollama", "llama3", "'" + ollama_.url() + "'");
  }

  // `extra` is raw JSON put in front of the closing brace, so when it is not empty it must begin
  // with a comma.
  shell::testing::Reply start(const std::string& extra = "") {
    const std::string text = json::to_text(json::Value(kTranscript));
    return call("api_process_transcript",
                R"({"text":)" + text + R"(,"model":"ollama","modelName":"llama3","meetingId":"m1")" + extra + "}");
  }
  // The id goes through the JSON writer, so an empty or unusual id still makes a valid payload.
  shell::testing::Reply status(const std::string& id = "m1") {
    return call("api_get_summary", R"({"meetingId":)" + json::to_text(json::Value(id)) + "}");
  }
  // `column` may be any SQL expression over the row: "created_at = updated_at" reads as "1" or
  // "0", and an SQL NULL reads as "NULL".
  std::string row(const std::string& column) {
    return query("SELECT " + column + " FROM summary_processes WHERE meeting_id = 'm1'");
  }
  std::string chunk(const std::string& column) {
    return query("SELECT " + column + " FROM transcript_chunks WHERE meeting_id = 'm1'");
  }
  // The stored status, polled until it reads `want` (bounded).
  bool wait_for_status(const std::string& want) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      // This compares the raw column, where a waiting job is "PENDING" in upper case, although the
      // status command answers "pending".
      if (row("status") == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Until the log holds `needle` at least `n` times (bounded).
  bool wait_for_log(const std::string& needle, int n = 1) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      // Each round takes a new copy of the log and counts from zero; carrying the count over would
      // count old lines again.
      const std::string text = logs_->text();
      int count = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Cancels the held job and waits until the job itself has written its end.
  void cancel_and_wait() {
    // A failed ASSERT in this helper returns from the helper only, and the calling test goes on.
    ASSERT_EQ(call("api_cancel_summary", R"({"meetingId":"m1"})"),
              ok(R"({"meeting_id":"m1","message":"Summary generation cancelled successfully"})"));
    ASSERT_TRUE(wait_for_log("Summary generation was cancelled for meeting_id: m1"));
    // The command writes this line once and the job once more when it notices the stop. The count
    // covers the log since it was last cleared, so a test that cancels twice has to clear it in
    // between.
    ASSERT_TRUE(wait_for_log("Marked summary process as cancelled and restored backup for meeting_id: m1", 2));
  }
  // The values are chosen to stand out (3 chunks, 1.5 s, an old error, an end time), so a test can
  // tell which columns a restart resets and which it keeps.
  void completed_row() {
    sql(std::string("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, start_time, "
                    "end_time, chunk_count, processing_time, error) VALUES ('m1', 'completed', "
                    "'2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', '") +
        kPreviousWithEnglish + "', '2026-01-02T00:00:00+00:00', '2026-01-02T00:01:00+00:00', 3, 1.5, 'old error')");
  }

  fs::path folder_;
  // Constructed with the fixture, before SetUp runs, so its URL is known when the settings row is
  // written.
  FakeOllama ollama_;
};

TEST_F(SummaryJobCommandsTest, StartResetsTheJobRowAndStoresTheTranscript) {
  // Holding the model's reply keeps the job from finishing and changing the row while its columns
  // are compared.
  ollama_.set_mode(FakeOllama::Mode::Hold);
  struct Column {
    // `sql` is the expression to select, and the other two are its expected values in the first
    // and the second round. An empty value skips the check, as for created_at of a new row, whose
    // time can't be known beforehand.
    std::string sql, fresh, rerun;
  };
  // "now" stands for the one reading of the first statement (updated_at).
  const Column columns[] = {
      {"status", "PENDING", "PENDING"},
      {"created_at = updated_at", "1", "0"},
      {"created_at", "", "2026-01-02T00:00:00+00:00"},
      {"start_time = updated_at", "1", "1"},
      {"result", "NULL", kPreviousWithEnglish},
      {"error", "NULL", "NULL"},
      {"result_backup", "NULL", kPreviousWithEnglish},
      {"result_backup_timestamp", "NULL", ""},
      {"result_backup_timestamp = updated_at", "NULL", "1"},
      {"end_time", "NULL", "2026-01-02T00:01:00+00:00"},
      {"chunk_count", "0", "3"},
      {"processing_time", "0.0", "1.5"},
  };
  // The order matters: the second round needs the transcript_chunks row that the first one left,
  // to show that saving the transcript again replaces its text settings but keeps meeting_name.
  for (const bool rerun : {false, true}) {
    SCOPED_TRACE(rerun ? "rerun" : "new row");
    // Drops the first round's lines; otherwise cancel_and_wait would find its two "Marked" lines
    // at once and not wait for the second job.
    logs_->clear();
    if (rerun) {
      sql("DELETE FROM summary_processes; UPDATE transcript_chunks SET meeting_name = 'Named'");
      completed_row();
    }
    // The second round also shows that authToken and a null templateId are accepted in the
    // payload.
    const std::string extra = rerun ? R"(,"chunkSize":5000,"overlap":200,"authToken":"t","templateId":null)" : "";
    EXPECT_EQ(start(extra), ok(R"({"message":"Summary generation started","process_id":"m1"})"));
    for (const auto& c : columns) {
      const std::string& want = rerun ? c.rerun : c.fresh;
      if (!want.empty()) {
        EXPECT_EQ(row(c.sql), want) << c.sql;
      }
    }
    EXPECT_EQ(chunk("transcript_text"), kTranscript);
    EXPECT_EQ(chunk("model || '/' || model_name"), "ollama/llama3");
    // Without the two arguments the stored defaults are 40000 and 1000.
    EXPECT_EQ(chunk("chunk_size || '/' || overlap"), rerun ? "5000/200" : "40000/1000");
    // A new chunk row has no meeting name, and a rerun must not wipe one that was set.
    EXPECT_EQ(chunk("meeting_name"), rerun ? "Named" : "NULL");
    // The answer does not wait: the job holds at the model's reply.
    ASSERT_TRUE(ollama_.wait_for_chats(rerun ? 2 : 1));
    // By now the job is known to be at the model, so this reads the row of a running job and not
    // of one still about to start.
    const auto polled = status();
    EXPECT_TRUE(polled.body.starts_with(R"({"status":"pending","meetingName":"Weekly","meeting_id":"m1",)"))
        << polled;
    for (const char* line : {"api_process_transcript (native) called for meeting_id: m1, model: ollama",
                             "Creating or resetting summary process for meeting_id: m1",
                             "Backed up existing summary before regeneration for meeting_id: m1",
                             "✓ Summary process initialized for meeting_id: m1",
                             "Saving transcript data to transcript_chunks for meeting_id: m1",
                             "✓ Transcript chunks saved for meeting_id: m1",
                             "🚀 Background task spawned for meeting_id: m1"})
      EXPECT_TRUE(logged(logs_, line)) << line;
    // Ends the job before the next round deletes its row, so that no late write from this round
    // lands in the next one.
    cancel_and_wait();
  }
}

// Covers two stages of refusal: arguments that can't be decoded, and a meeting that the foreign
// key doesn't find. Neither may leave a row or start a job.
TEST_F(SummaryJobCommandsTest, RefusedStartWritesNothingAndStartsNoJob) {
  const std::string text = json::to_text(json::Value(kTranscript));
  struct Case {
    std::string payload, error_start;
  };
  // 3000000000 is above 2147483647, the largest signed 32-bit number, and 12.5 is not a whole
  // number, so both are refused as arguments. The last payload has no meetingId and still gets as
  // far as the database.
  const Case cases[] = {
      {R"({"model":"ollama","modelName":"llama3","meetingId":"m1"})", "invalid args `text`"},
      {R"({"text":"t","model":7,"modelName":"llama3","meetingId":"m1"})", "invalid args `model`"},
      {R"({"text":"t","model":"ollama","modelName":"llama3","meetingId":"m1","chunkSize":3000000000})",
       "invalid args `chunkSize`"},
      {R"({"text":"t","model":"ollama","modelName":"llama3","meetingId":"m1","overlap":12.5})",
       "invalid args `overlap`"},
      {R"({"text":"t","model":"ollama","modelName":"llama3","meetingId":"nope"})",
       "Failed to initialize process: error returned from database: (code: 787) FOREIGN KEY constraint failed"},
      {R"({"text":"t","model":"ollama","modelName":"llama3"})",
       "Failed to initialize process: error returned from database: (code: 787) FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    const auto reply = call("api_process_transcript", c.payload);
    EXPECT_FALSE(reply.ok) << c.payload;
    EXPECT_TRUE(reply.body.starts_with(c.error_start)) << reply.body;
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM summary_processes"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcript_chunks"), "0");
  EXPECT_FALSE(logged(logs_, "Background task spawned"));
  // A start without meetingId is given an id that begins with "meeting-". No meeting has that id,
  // which is why it ends in the same foreign key error as "nope".
  EXPECT_TRUE(logged(logs_, "api_process_transcript (native) called for meeting_id: meeting-"));
}

// The job row and the transcript row must be written both or not at all. A job row left behind by
// a failed start would read as pending with no job to finish it.
TEST_F(SummaryJobCommandsTest, FailingChunkStatementLeavesNoPendingRow) {
  // The trigger makes the second of the two writes fail on demand. 1811 is SQLite's extended code
  // for an abort raised in a trigger: 19 + 7 * 256.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON transcript_chunks BEGIN SELECT RAISE(ABORT, 'chunks refused'); END");
  EXPECT_EQ(start(), err("Failed to save transcript data: error returned from database: (code: 1811) chunks refused"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM summary_processes"), "0");
  // A completed summary is neither reset nor backed up.
  completed_row();
  EXPECT_EQ(start(), err("Failed to save transcript data: error returned from database: (code: 1811) chunks refused"));
  // COALESCE is needed because joining with NULL by || makes the whole text NULL. The row must
  // still be "completed", with its result in place and no backup taken.
  EXPECT_EQ(row("status || '|' || result || '|' || COALESCE(result_backup, 'NULL')"),
            std::string("completed|") + kPreviousWithEnglish + "|NULL");
  EXPECT_FALSE(logged(logs_, "Background task spawned"));
}

// Goes through the kinds of row a poll can meet, from none at all to one that can't be read. Most
// defects show up as null fields in a normal answer; an unreadable time is the one that fails the
// call.
TEST_F(SummaryJobCommandsTest, StatusAnswersTheRowAsTheFrontEndReadsIt) {
  // The quotes in the title check the escaping in both the JSON answer and the log line.
  sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m2', 'Say \"hi\"', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  // A segment the transcript decoder refuses does not hide the title.
  sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES "
      "('t1', 'm2', 'x', '00:00', 'not a number')");
  // Replaces the meeting's job row. The arguments ending in _sql are pasted in as SQL, so the
  // caller writes the quotes or NULL; id and status get their quotes here.
  auto job_row = [&](const std::string& id, const std::string& status, const std::string& result_sql,
                     const std::string& start_sql, const std::string& error_sql = "NULL") {
    sql("DELETE FROM summary_processes WHERE meeting_id = '" + id + "'");
    sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, start_time, end_time, "
        "error) VALUES ('" + id + "', '" + status + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', " +
        result_sql + ", " + start_sql + ", NULL, " + error_sql + ")");
  };
  // OR REPLACE lets it be called again for a meeting that already has a chunk row.
  auto with_chunks = [&](const std::string& id) {
    sql("INSERT OR REPLACE INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
        "VALUES ('" + id + "', 't', 'ollama', 'llama3', '2026-01-01T00:00:00+00:00')");
  };
  const std::string idle_m1 =
      R"({"status":"idle","meetingName":"Weekly","meeting_id":"m1","start":null,"end":null,"data":null,"error":null})";
  // A meeting without a job row and an id that doesn't exist both answer "idle" and not an error;
  // only the null meetingName tells them apart.
  EXPECT_EQ(status("m1"), ok(idle_m1));
  EXPECT_EQ(status("nope"), ok(R"({"status":"idle","meetingName":null,"meeting_id":"nope","start":null,"end":null,"data":null,"error":null})"));
  EXPECT_EQ(status(""), ok(R"({"status":"idle","meetingName":null,"meeting_id":"","start":null,"end":null,"data":null,"error":null})"));
  // A job row without a transcript chunk row (a summary saved by hand) is shown.
  job_row("m1", "completed", "'{}'", "NULL");
  EXPECT_EQ(status("m1"),
            ok(R"({"status":"completed","meetingName":"Weekly","meeting_id":"m1","start":null,"end":null,"data":{},"error":null})"));

  with_chunks("m1");
  // The blank after the JSON is part of the test: white space at the end is accepted, while the
  // word "trailing" further down makes the result unreadable.
  job_row("m1", "PENDING", R"('{"markdown":"# A","english_cache":{"source":{"b":1,"a":2},"markdown":"E"}} ')",
          "'2026-12-15T10:00:00Z'");
  // The answer is normalised: the status in lower case, "Z" written as "+00:00", and object keys
  // sorted, so {"b":1,"a":2} comes back with "a" first.
  EXPECT_EQ(status("m1"),
            ok(R"({"status":"pending","meetingName":"Weekly","meeting_id":"m1","start":"2026-12-15T10:00:00+00:00",)"
               R"("end":null,"data":{"english_cache":{"markdown":"E","source":{"a":2,"b":1}},"markdown":"# A"},"error":null})"));
  EXPECT_TRUE(logged(logs_, "Fetched meeting title: Weekly"));
  EXPECT_TRUE(logged(logs_, "Summary status for m1: pending, has_data: true, meeting_name: Some(\"Weekly\")"));

  with_chunks("m2");
  // A time without an offset is taken as UTC, and its fraction is written with three digits: ".25"
  // becomes ".250". The broken result turns into null data and a log line, and the stored error is
  // still shown.
  job_row("m2", "Failed", "'{\"markdown\": 1} trailing'", "'2026-12-15 10:00:00.25'", "'boom'");
  EXPECT_EQ(status("m2"),
            ok(R"({"status":"failed","meetingName":"Say \"hi\"","meeting_id":"m2","start":"2026-12-15T10:00:00.250+00:00",)"
               R"("end":null,"data":null,"error":"boom"})"));
  EXPECT_TRUE(logged(logs_, "Failed to parse summary result JSON: "));
  EXPECT_TRUE(logged(logs_, R"(meeting_name: Some("Say \"hi\""))"));

  // A job row whose meeting is gone (foreign keys switched off to make one).
  sql("PRAGMA foreign_keys = OFF; "
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES "
      "('ghost', 't', 'ollama', 'llama3', '2026-01-01T00:00:00+00:00'); "
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES "
      "('ghost', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'); "
      "PRAGMA foreign_keys = ON");
  // A row whose meeting is gone is still answered, with a null name.
  const auto ghost = status("ghost");
  EXPECT_TRUE(ghost.body.starts_with(R"({"status":"completed","meetingName":null,)")) << ghost;
  EXPECT_TRUE(logged(logs_, "Meeting not found for meeting_id: ghost"));
  EXPECT_TRUE(logged(logs_, "meeting_name: None"));

  // Unlike a broken result, a start time that can't be read makes the whole call fail, so the
  // front end gets an error and no half-read row.
  job_row("m1", "completed", "NULL", "'last tuesday'");
  const auto unreadable = status("m1");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.body.starts_with("Failed to retrieve summary: ")) << unreadable;
  EXPECT_TRUE(logged(logs_, "Error retrieving summary for m1: "));
}

// Cancels three times: with no job registered, with a job but a database that refuses the update,
// and with both working. The token is registered by hand, so no real job is needed.
TEST_F(SummaryJobCommandsTest, CancelFiresTheTokenThenRestoresTheBackup) {
  // Without a job, a PENDING row is left as it is.
  completed_row();
  // Resets the finished row to PENDING and copies its result to the backup, as a real start would.
  ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
  EXPECT_EQ(call("api_cancel_summary", R"({"meetingId":"m1"})"),
            ok(R"({"meeting_id":"m1","message":"No active summary generation to cancel"})"));
  EXPECT_EQ(row("status"), "PENDING");
  EXPECT_TRUE(logged(logs_, "No active summary generation found for meeting_id: m1"));

  // Stands in for a running job: cancel looks for this entry to decide whether there is something
  // to stop.
  const std::stop_source token = register_summary_cancellation("m1");
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON summary_processes BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_EQ(call("api_cancel_summary", R"({"meetingId":"m1"})"),
            err("Failed to update cancellation status: error returned from database: (code: 1811) disk is full"));
  // The stop is requested even though the database write failed, so a real job would end in spite
  // of the error the caller gets.
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(row("status"), "PENDING");
  EXPECT_TRUE(logged(logs_, "Failed to update DB status to cancelled for m1: error returned from database: (code: 1811) disk is full"));

  sql("DROP TRIGGER refuse");
  // The entry is still registered after the failed attempt, so the cancel can be repeated and this
  // time reaches the row.
  EXPECT_EQ(call("api_cancel_summary", R"({"meetingId":"m1"})"),
            ok(R"({"meeting_id":"m1","message":"Summary generation cancelled successfully"})"));
  // No job is there to remove the entry. Left in place, it would make a later cancel of m1 find a
  // job that doesn't exist.
  unregister_summary_cancellation("m1", token);
  EXPECT_EQ(row("status || '|' || error || '|' || result"),
            std::string("cancelled|Generation was cancelled by user|") + kPreviousWithEnglish);
  // COALESCE gives 'none' only when both backup columns are NULL, so the backup has been used up.
  EXPECT_EQ(row("COALESCE(result_backup, result_backup_timestamp, 'none')"), "none");
  EXPECT_TRUE(logged(logs_, "Successfully cancelled summary generation for meeting_id: m1"));
}

// Calls the failure step directly, without a job, to check the stored result alone.
TEST_F(SummaryJobCommandsTest, FailureRestoresThePreviousSummary) {
  completed_row();
  sql("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
      "VALUES ('m1', 't', 'ollama', 'llama3', '2026-01-01T00:00:00+00:00')");
  ASSERT_TRUE(database::create_or_reset_process(pool(), "m1").has_value());
  // Puts a half-made result in the row, so that the old text in the answer can only have come from
  // the backup.
  sql("UPDATE summary_processes SET result = '{\"markdown\":\"half\"}' WHERE meeting_id = 'm1'");
  fail_summary_process(pool(), "m1", "model exploded");
  const auto reply = status();
  EXPECT_TRUE(reply.body.starts_with(R"({"status":"failed","meetingName":"Weekly","meeting_id":"m1",)")) << reply;
  EXPECT_TRUE(reply.body.ends_with(
      R"("data":{"english_cache":{"markdown":"Old EN"},"markdown":"Old"},"error":"model exploded"})"))
      << reply;
  EXPECT_EQ(row("COALESCE(result_backup, result_backup_timestamp, 'none')"), "none");
}

// The real job, processor and chat client behind the commands.
TEST_F(SummaryJobCommandsTest, HeldReplyIsPendingThenCompleted) {
  // Must be set before the start; otherwise the job could complete before the pending answer is
  // checked.
  ollama_.set_mode(FakeOllama::Mode::Hold);
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(ollama_.wait_for_chats(1));
  EXPECT_TRUE(status().body.starts_with(R"({"status":"pending",)"));
  ollama_.release();
  ASSERT_TRUE(wait_for_status("completed")) << logs_->text();
  // Waits for the job's own success line as well as for the row, so the later checks don't run
  // beside a job that is still ending.
  ASSERT_TRUE(wait_for_log("Summary saved successfully for meeting_id: m1"));
  auto reply = status();
  ASSERT_TRUE(reply.ok) << reply;
  auto parsed = json::parse(reply.body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::to_text(*parsed->find("status")), R"("completed")");
  // The job names the meeting after the summary's title.
  EXPECT_EQ(json::to_text(*parsed->find("meetingName")), R"("Release plan")");
  const json::Value& data = *parsed->find("data");
  // Its title moved to the meeting, the body is stored.
  EXPECT_EQ(json::to_text(*data.find("markdown")), R"("**Summary**\n\nShip on Friday.")");
  // An ASSERT and not an EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(data.find("english_cache"), nullptr);
  EXPECT_NE(data.find("english_cache")->find("markdown"), nullptr);
  EXPECT_EQ(json::to_text(*parsed->find("error")), "null");
  // The end time is null while a job is pending and must be filled in on completion.
  EXPECT_NE(json::to_text(*parsed->find("end")), "null");
}

// The same restore as above, but through a real job stopped in the middle of a request. The
// finished row has to exist before the start, or there would be no result to back up, and the
// meeting keeps its name "Weekly" because no new title arrived.
TEST_F(SummaryJobCommandsTest, CancelWhileHeldEndsWithThePreviousSummary) {
  completed_row();
  ollama_.set_mode(FakeOllama::Mode::Hold);
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(ollama_.wait_for_chats(1));
  cancel_and_wait();
  const auto reply = status();
  EXPECT_TRUE(reply.body.starts_with(R"({"status":"cancelled","meetingName":"Weekly","meeting_id":"m1",)")) << reply;
  EXPECT_TRUE(reply.body.ends_with(
      R"("data":{"english_cache":{"markdown":"Old EN"},"markdown":"Old"},"error":"Generation was cancelled by user"})"))
      << reply;
}

// A server error must travel from the chat client through the job into the row, with the earlier
// summary put back.
TEST_F(SummaryJobCommandsTest, ServerErrorEndsFailed) {
  completed_row();
  ollama_.set_mode(FakeOllama::Mode::Fail);
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_for_status("failed")) << logs_->text();
  ASSERT_TRUE(wait_for_log("Summary generation failed and backup restored for meeting_id: m1"));
  auto parsed = json::parse(status().body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::to_text(*parsed->find("status")), R"("failed")");
  EXPECT_EQ(json::to_text(*parsed->find("data")), R"({"english_cache":{"markdown":"Old EN"},"markdown":"Old"})");
  // The stored error has a fixed opening followed by detail, so the opening and the server's text
  // are checked separately.
  const std::string error = parsed->find("error")->as_string();
  EXPECT_TRUE(error.starts_with("LLM API request failed: ")) << error;
  EXPECT_NE(error.find("model exploded"), std::string::npos) << error;
}

// A job that cannot start (no thread to run it on) must not leave its row
// pending with no job to finish it: the row fails at once with the earlier
// result put back, and the start answers why.
TEST_F(SummaryJobCommandsTest, AJobThatCannotStartFailsTheRowAndTheStart) {
  completed_row();
  // Starts out as an error with its own text, so a result that was never assigned can't be taken
  // for the expected failure.
  Result<ProcessStarted> started = Err("not called");
  {
    // The inner block limits the full runtime to this one call; it is gone before the row is read
    // below.
    quorvel::testing::FullRuntime full;
    started =
        api_process_transcript(app(), app().try_state<database::AppState>(), kTranscript, "ollama", "llama3", "m1",
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to start the summary job: cannot start a worker thread: "))
      << started.error();
  EXPECT_EQ(row("status"), "failed");
  EXPECT_EQ(row("result"), kPreviousWithEnglish);
  // The row holds the same text as the answer, so a later poll shows the reason that the start
  // gave.
  EXPECT_EQ(row("error"), started.error());
}

// Follows one metadata.json through its states: not there, created, updated beside other keys,
// cleared and broken.
TEST_F(SummaryJobCommandsTest, DetectedLanguageKeptInTheMeetingFolder) {
  // A NULL and a blank folder path both count as having no folder.
  sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
      "('m-null', 'N', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL), "
      "('m-blank', 'B', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '   ')");
  const fs::path metadata = folder_ / "metadata.json";
  // `value` is raw JSON: a string brings its own quotes, and a bare null clears the language.
  auto save = [&](const std::string& id, const std::string& value) {
    return call("api_save_meeting_detected_summary_language",
                R"({"meetingId":")" + id + R"(","detectedSummaryLanguage":)" + value + "}");
  };
  auto get = [&](const std::string& id) {
    return call("api_get_meeting_detected_summary_language", R"({"meetingId":")" + id + R"("})");
  };
  const std::string fallback = R"({"language":null,"storage":"local_fallback"})";
  // With no folder a save succeeds but stores nothing, so the read after it still answers null.
  // The "local_fallback" storage tells the caller so.
  for (const std::string id : {"m-null", "m-blank"}) {
    EXPECT_EQ(save(id, R"("en")"), ok(fallback)) << id;
    EXPECT_EQ(get(id), ok(fallback)) << id;
  }
  EXPECT_EQ(save("nope", R"("en")"), err("Meeting not found: nope"));
  EXPECT_EQ(get("nope"), err("Meeting not found: nope"));
  // Reading with no file present answers null and must not create the file.
  EXPECT_EQ(get("m1"), ok(R"({"language":null,"storage":"metadata"})"));
  EXPECT_FALSE(fs::exists(metadata));

  EXPECT_EQ(save("m1", R"("EN")"), ok(R"({"language":"en","storage":"metadata"})"));
  EXPECT_EQ(read_bytes(metadata), "{\n  \"detected_summary_language\": \"en\"\n}");
  // A file with keys of its own, to show that a save changes the detected language and leaves the
  // rest.
  std::ofstream(metadata) << R"({"version":"1.0","summary_language":"fr","detected_summary_language":"en"})";
  // The region is dropped, so "zh_CN" is kept as "zh".
  EXPECT_EQ(save("m1", R"("zh_CN")"), ok(R"({"language":"zh","storage":"metadata"})"));
  EXPECT_EQ(get("m1"), ok(R"({"language":"zh","storage":"metadata"})"));
  const std::string before = read_bytes(metadata);
  // Both values are refused before the file is touched, as the unchanged bytes below show.
  EXPECT_EQ(save("m1", R"("")"), err("Unsupported summary language: empty"));
  EXPECT_EQ(save("m1", R"("xx")"), err("Unsupported summary language: xx"));
  EXPECT_EQ(read_bytes(metadata), before);
  // Null removes the key and does not store a null. The other keys stay, and the file is written
  // again with its keys in sorted order.
  EXPECT_EQ(save("m1", "null"), ok(R"({"language":null,"storage":"metadata"})"));
  EXPECT_EQ(read_bytes(metadata), "{\n  \"summary_language\": \"fr\",\n  \"version\": \"1.0\"\n}");

  // JSON cut off after the colon: reading and saving both report the parse error, so a save does
  // not pass over a file it can't read.
  std::ofstream(metadata) << "{\"detected_summary_language\": ";
  EXPECT_EQ(get("m1"), err("Failed to parse metadata.json"));
  EXPECT_EQ(save("m1", R"("de")"), err("Failed to parse metadata.json"));
  // The log has the language as the caller sent it, before it was shortened to "zh".
  EXPECT_TRUE(logged(logs_,
      "api_save_meeting_detected_summary_language called for meeting_id: m1, language: Some(\"zh_CN\")"));
  EXPECT_TRUE(logged(logs_, "api_save_meeting_detected_summary_language called for meeting_id: m1, language: None"));
  EXPECT_TRUE(logged(logs_, "api_get_meeting_detected_summary_language called for meeting_id: m1"));
}

// Runs the vote on the real library. Short remarks such as "Okay." with its 4 letters don't count,
// which leaves "empty", and two German texts outweigh one English text.
TEST_F(SummaryJobCommandsTest, TranscriptLanguageVoteThroughCld2) {
  auto detect = [&](const std::string& texts) {
    return call("api_detect_transcript_summary_language", R"({"transcriptTexts":)" + texts + "}");
  };
  const std::string english = json::to_text(json::Value(kTranscript));
  const std::string german = json::to_text(json::Value(
      "Wir haben heute den Zeitplan für das neue Projekt besprochen. Die Kollegen aus dem Vertrieb möchten die "
      "Ergebnisse bis Freitag sehen, deshalb treffen wir uns morgen noch einmal."));
  const std::pair<std::string, std::string> cases[] = {
      {"[]", R"({"language":null,"reason":"empty"})"},
      {R"(["Okay.","Yes, thanks!","   "])", R"({"language":null,"reason":"empty"})"},
      {"[" + english + "]", R"({"language":"en","reason":"detected"})"},
      {"[" + german + "," + english + "," + german + "]", R"({"language":"de","reason":"detected"})"},
  };
  for (const auto& [texts, answer] : cases) EXPECT_EQ(detect(texts), ok(answer)) << texts;
  // A number in the list makes the whole call fail; it is not skipped.
  EXPECT_FALSE(detect(R"(["a", 1])").ok);
}

}  // namespace
}  // namespace quorvel::summary
