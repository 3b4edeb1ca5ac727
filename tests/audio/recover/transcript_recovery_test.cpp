/*
 * Runs the recovery of a meeting's transcript from start to end against a local HTTP server that
 * plays the transcription service. A run checks the id, the meeting and its audio file, reads the
 * pairing, submits the audio as base64, polls the job and writes the segments as transcript rows.
 * A typical test sets up the routes and the pairing first, then calls run() and compares the
 * returned text, the emitted statuses, the logs and the rows. The statuses gather in events_,
 * which a mutex guards and which is cleared by hand where one test needs the events of a single
 * run.
 */
#include "audio/recover/transcript_recovery.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "audio/recover/recover.h"
#include "base/base64.h"
#include "json/json.h"
#include "stt_engine/preferences.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/regex.h"
#include "vorlis_sync/sync_fixture.h"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawReply;
using HttpReply = quorvel::testing::Reply;
using stt_engine::RelayHealth;

// The relay health after a 401 depends on the credential: with this one it becomes
// device_unauthorized, with the script value legacy-key-1 it stays ready.
constexpr const char* kToken = "vdvt_recover_token";
constexpr const char* kSubmitPath = "/api/tools/submit_stt_job";
constexpr const char* kPollPath = "/api/tools/get_stt_job";
constexpr const char* kEvent = "transcript-recovery-progress";
// Two segments: the first of speaker 1, the second without a speaker.
constexpr const char* kTwoSegments = R"([{"text":"Hello ","start_ms":0,"end_ms":400,"speaker":"1"},)"
                                     R"({"text":"there.","start_ms":400,"end_ms":900,"speaker":"1","is_final":true},)"
                                     R"({"text":"ignored","start_ms":900,"end_ms":950,"is_final":false},)"
                                     R"({"text":"Hi.","start_ms":2000,"end_ms":2600}])";

// The service's answer sits under "result" in a 200 reply. Refusals can travel there too, as an
// "error" member, so HTTP 200 alone does not mean success.
HttpReply result(const std::string& result_json) { return HttpReply::json(200, R"({"result":)" + result_json + "}"); }
// The tokens are pasted in as raw JSON, so a script can pass null or an object in place of the
// list.
HttpReply completed(const std::string& tokens = kTwoSegments) {
  return result(R"({"status":"completed","tokens":)" + tokens + "}");
}

// Gives each test a meeting m1 with a small audio.wav in its folder, but no pairing and no
// transcript rows, so a test adds just what it needs.
class TranscriptRecovery : public vorlis_sync::testing::SyncFixture {
 protected:
  TranscriptRecovery() {
    // The short poll interval lets scripts with several polls end within milliseconds. The 60 s
    // deadline is far beyond any of them, so a run that times out here has really failed to see an
    // end state.
    handle().manage(TranscriptRecoverySettings{.poll_interval = 5ms, .deadline = 60s, .tool_timeout = 180s});
    handle().listen(kEvent, [this](const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(payload);
    });
    folder_ = recordings() / "Standup";
    fs::create_directories(folder_);
    // The explicit length keeps the bytes after the embedded NUL, which a plain C string would cut
    // off. It counts 4 letters, 3 control bytes, 6 characters of " bytes" and the literal's own
    // closing NUL, 14 in all, the size the log line must show.
    std::ofstream(folder_ / "audio.wav", std::ios::binary) << std::string("RIFF\0\x01\x02 bytes", 14);
    add_meeting("m1", folder_.native());
  }

  // Returns a reference into the managed state, so a test can change the deadline between two
  // runs. The state must already be registered, since the pointer is dereferenced unchecked.
  TranscriptRecoverySettings& settings() { return *handle().try_state<TranscriptRecoverySettings>(); }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on without a
  // pairing.
  void pair(const std::string& base_url, const std::string& credential = kToken) {
    ASSERT_TRUE(stt_engine::save_relay_config(handle(), base_url, credential, "", ""));
  }
  Result<json::Value> run(std::string_view id = "m1", bool force = false) {
    return recover_meeting_transcript(handle(), pool(), id, force);
  }
  // The statuses emitted so far, each checked to name the meeting.
  std::vector<std::string> statuses() {
    // Copies the statuses out in order of arrival. The list covers all runs since the fixture was
    // built or events_ was last cleared, so an expected sequence must cover them too.
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    for (const auto& payload : events_) {
      auto value = json::parse(payload).value();
      EXPECT_EQ(value.find("meeting_id")->as_string(), "m1") << payload;
      out.push_back(value.find("status")->as_string());
    }
    return out;
  }
  // Joins the recovery module's messages of one level, one per line. Comparing the whole string
  // therefore checks their number and order as well as their wording.
  std::string logs_at(log::Level level) {
    std::string out;
    for (const auto& r : logs_->records())
      if (r.target == "app_lib::audio::recover" && r.level == level) out += r.message + "\n";
    return out;
  }
  // Numbers the rows from 0 on each call: add_rows(3) gives old-0, old-1 and old-2. The prefix
  // tells them from recovered rows, whose ids begin with "transcript-".
  void add_rows(int n) {
    for (int i = 0; i < n; ++i)
      exec(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) "
          "VALUES ('old-" +
          std::to_string(i) + "', 'm1', 'old', '2026-01-01T00:00:00+00:00')");
  }
  std::string rows_count() {
    return query(
        "SELECT CAST(COUNT(*) AS TEXT) FROM transcripts WHERE "
        "meeting_id = 'm1'");
  }
  // Looks up the first submit request and returns the "args" object of its body. ADD_FAILURE is
  // used because a fatal assertion cannot stand in a function that returns a value.
  json::Value submitted_args(const FakeHttpServer& cloud) {
    for (const auto& r : cloud.requests())
      if (r.path == kSubmitPath) return *json::parse(r.body).value().find("args");
    ADD_FAILURE() << "no submit";
    return {};
  }

  // The folder of m1. Tests replace the files in it to change which recording is found.
  fs::path folder_;
  // Guards events_, which the listener fills while a run is under way and the test reads
  // afterwards.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// Turns success and failure into one string, so a table can hold both in one field. A reply object
// begins with a brace and cannot be mistaken for the "error: " form.
std::string text_of(const Result<json::Value>& r) { return r ? json::to_text(*r) : "error: " + r.error(); }

// ---- the service's scripts ----

struct Script {
  const char* name;
  // Replies for the submit path, in the order they are to be served.
  std::vector<HttpReply> submit;
  // Replies for successive polls. Left empty where the run must end at the submit, in which case
  // the poll path gets no route at all.
  std::vector<HttpReply> poll;
  std::string outcome;  // the reply's JSON text, or "error: " and the text
  std::vector<std::string> statuses;
  // Set where the end of the message is the parser's own wording, which the test does not pin
  // down.
  bool prefix = false;  // outcome is only the beginning of the error
  std::string credential = kToken;
  RelayHealth health = RelayHealth::ready;
  // Rows expected in the table after the run, which starts from an empty table. Failures and
  // recordings without speech must leave it at 0.
  int rows = 0;
  // A value below 60 s marks a script meant to time out, and its statuses are then checked by
  // pattern instead of against the list.
  std::chrono::milliseconds deadline{60'000};
};

// The wording does not follow the configured deadline, so a run with a 300 ms deadline gives this
// same text.
constexpr const char* kTimeout =
    "error: Transcription is taking longer than 10 minutes. Nothing was "
    "changed \u2014 the recording is still saved, "
    "so you can try again.";

// Takes one fixture through a table of service behaviours. As the database, the settings and the
// relay health outlive each script, the loop resets them before every run.
TEST_F(TranscriptRecovery, TheServiceScripts) {
  // A successful run emits "uploading", the submit's status ("queued" if it has none), each poll's
  // status, and a closing "completed" once the rows are written. The second script thus gives
  // uploading, accepted, running, an empty text for the poll without a status, then completed
  // twice. Without speech there is no closing event, so "completed" comes once. An "error" member
  // wins over a status in the same reply and suppresses that poll's event, and "detail", if
  // present, is shown in place of the error code.
  const std::vector<Script> scripts = {
      {"submit without status",
       {result(R"({"job_id":"j1"})")},
       {completed()},
       R"({"count":2,"recovered":true})",
       {"uploading", "queued", "completed", "completed"},
       false,
       kToken,
       RelayHealth::ready,
       2},
      {"running then completed; an empty status is emitted too",
       {result(R"({"job_id":" j1 ","status":"accepted"})")},
       {result(R"({"status":"running"})"), result("{}"), completed()},
       R"({"count":2,"recovered":true})",
       {"uploading", "accepted", "running", "", "completed", "completed"},
       false,
       kToken,
       RelayHealth::ready,
       2},
      {"job_id of spaces",
       {result(R"({"job_id":"   ","status":"queued"})")},
       {},
       "error: Vorlis accepted the recording but returned no transcription "
       "job.",
       {"uploading"}},
      {"job_id not text",
       {result(R"({"job_id":7})")},
       {},
       "error: Vorlis accepted the recording but returned no transcription "
       "job.",
       {"uploading"}},
      {"result not an object",
       {result("[1]")},
       {},
       "error: Vorlis accepted the recording but returned no transcription "
       "job.",
       {"uploading"}},
      {"submit error without detail",
       {result(R"({"error":"quota_exceeded","job_id":"j1"})")},
       {},
       "error: quota_exceeded",
       {"uploading"}},
      {"submit error with detail",
       {result(R"({"error":"quota","detail":"<b>Monthly</b> limit reached"})")},
       {},
       "error: <b>Monthly</b> limit reached",
       {"uploading"}},
      {"poll error in band: no event for that poll",
       {result(R"({"job_id":"j1"})")},
       {result(R"({"status":"running"})"), result(R"({"status":"running","error":"gone","detail":"Job expired"})")},
       "error: Job expired",
       {"uploading", "queued", "running"}},
      {"job status error",
       {result(R"({"job_id":"j1"})")},
       {result(R"({"status":"error"})")},
       "error: Transcription failed on the Vorlis server. Nothing was changed "
       "\u2014 the recording is still saved.",
       {"uploading", "queued", "error"}},
      {"Completed is not completed",
       {result(R"({"job_id":"j1"})")},
       {result(R"({"status":"Completed"})")},
       kTimeout,
       {},
       false,
       kToken,
       RelayHealth::ready,
       0,
       300ms},
      {"tokens missing",
       {result(R"({"job_id":"j1"})")},
       {result(R"({"status":"completed"})")},
       R"({"reason":"no_speech","recovered":false})",
       {"uploading", "queued", "completed"}},
      {"tokens null",
       {result(R"({"job_id":"j1"})")},
       {completed("null")},
       R"({"reason":"no_speech","recovered":false})",
       {"uploading", "queued", "completed"}},
      {"only non-final tokens",
       {result(R"({"job_id":"j1"})")},
       {completed(R"([{"text":"maybe","is_final":false}])")},
       R"({"reason":"no_speech","recovered":false})",
       {"uploading", "queued", "completed"}},
      {"tokens an object",
       {result(R"({"job_id":"j1"})")},
       {completed(R"({"text":"x"})")},
       "error: Vorlis returned an unexpected transcript: ",
       {"uploading", "queued", "completed"},
       true},
      {"401 with a device token",
       {HttpReply::text(401, "no")},
       {},
       "error: Vorlis refused this device's credential \u2014 disconnect and "
       "pair again in Settings.",
       {"uploading"},
       false,
       kToken,
       RelayHealth::device_unauthorized},
      {"401 on a poll without a device token",
       {result(R"({"job_id":"j1"})")},
       {HttpReply::text(401, "no")},
       "error: Vorlis refused this device's credential \u2014 disconnect and "
       "pair again in Settings.",
       {"uploading", "queued"},
       false,
       "legacy-key-1"},
      {"403 names the submit tool",
       {HttpReply::text(403, "no")},
       {},
       "error: This device is not allowed to run transcription "
       "(submit_stt_job).",
       {"uploading"}},
      {"403 names the poll tool",
       {result(R"({"job_id":"j1"})")},
       {HttpReply::text(403, "no")},
       "error: This device is not allowed to run transcription (get_stt_job).",
       {"uploading", "queued"}},
      {"another status",
       {HttpReply::text(500, "down")},
       {},
       "error: Could not reach Vorlis transcription: Vorlis answered HTTP 500",
       {"uploading"}},
      {"a 200 that is not JSON",
       {HttpReply::text(200, "<html>busy</html>")},
       {},
       "error: Could not reach Vorlis transcription: bad response from "
       "Vorlis: ",
       {"uploading"},
       true},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    {
      // The fixture is shared by all the scripts, so the events of the one before would otherwise
      // stand in front of this one's.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    // run() does not force, so rows left by an earlier success would end this run with
    // already_has_transcript before anything is submitted.
    exec("DELETE FROM transcripts");
    // The health is set through a free function and not through the handle, so the value left by
    // the 401 script would carry over to the scripts after it.
    stt_engine::set_relay_health(RelayHealth::ready);
    // Assigned for every script, since the 300 ms of the timeout script would otherwise stay in
    // force for those that follow.
    settings().deadline = script.deadline;
    // A new server for each script keeps its request list to this run. Its address is new as well,
    // which is why the pairing is saved again below.
    FakeHttpServer cloud;
    cloud.route("POST", kSubmitPath, script.submit);
    if (!script.poll.empty()) cloud.route("POST", kPollPath, script.poll);
    pair(cloud.url(), script.credential);

    const std::string outcome = text_of(run());
    if (script.prefix) {
      EXPECT_TRUE(outcome.starts_with(script.outcome)) << outcome;
    } else {
      EXPECT_EQ(outcome, script.outcome);
    }
    if (script.deadline < 60s) {
      // Polled until the deadline, each poll's status emitted as it came.
      const auto seen = statuses();
      // How many polls fit into the deadline depends on timing, so only a minimum is required:
      // uploading, the submit's status and one poll. Being fatal, the check also protects the
      // index below.
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(seen[0], "uploading");
      // Starts at 2 to skip "uploading" and the submit's status. The match on "completed" is
      // case-sensitive, so "Completed" counts as a job still running.
      for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], "Completed");
    } else {
      EXPECT_EQ(statuses(), script.statuses);
    }
    EXPECT_EQ(stt_engine::relay_health(), script.health);
    EXPECT_EQ(rows_count(), std::to_string(script.rows));
    // Both the submit and the polls must carry the credential. The exact poll body also shows that
    // the job id is trimmed, as one script returns " j1 " and the poll still asks for "j1".
    for (const auto& r : cloud.requests()) {
      EXPECT_EQ(r.header("x-vorlis-key"), script.credential);
      if (r.path == kPollPath) {
        EXPECT_EQ(r.body, R"({"args":{"job_id":"j1"}})");
      }
    }
  }
}

TEST_F(TranscriptRecovery, ADroppedConnectionIsUnreachable) {
  // The server drops the connection without an HTTP answer, which must be reported apart from an
  // error status such as 500.
  RawHttpServer cloud(RawReply{.drop = true});
  pair(cloud.url());
  auto outcome = run();
  ASSERT_FALSE(outcome);
  // What follows the prefix is the transport's own text, so only the beginning is compared.
  EXPECT_TRUE(outcome.error().starts_with("Could not reach Vorlis transcription: Vorlis unreachable: "))
      << outcome.error();
  // The event goes out before the upload is known to succeed, so it is there even when the service
  // cannot be reached.
  EXPECT_EQ(statuses(), std::vector<std::string>{"uploading"});
}

TEST_F(TranscriptRecovery, SubmitRefusalIsLogged) {
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"error":"quota_exceeded"})"));
  pair(cloud.url());
  ASSERT_FALSE(run());
  // The log names the tool, the meeting and the service's error code, and the full comparison also
  // rules out a second warning from the module.
  EXPECT_EQ(logs_at(log::Level::Warn), "recover: submit_stt_job refused for m1: quota_exceeded\n");
}

// ---- the request ----

TEST_F(TranscriptRecovery, TheSubmitRequest) {
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"job_id":"j1"})"));
  cloud.route("POST", kPollPath, completed());
  pair(cloud.url());
  // The hints are sent in lower case and joined with a comma in the stored order, so "de" and "EN"
  // become "de,en".
  ASSERT_TRUE(stt_engine::set_stt_language_preferences(handle(), {"de", "EN"}));
  // The blanks around the id are trimmed before the lookup and before sending, as
  // client_meeting_id below is plain "m1".
  ASSERT_EQ(text_of(run("  m1 \t")), R"({"count":2,"recovered":true})");

  const auto requests = cloud.requests();
  // One submit and one poll: the first poll already reports completion, so no further one may
  // follow.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-vorlis-key"), kToken);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const json::Value args = submitted_args(cloud);
  // Fixes the number of arguments, so a field added to the request fails here even if the four
  // known ones are right.
  ASSERT_EQ(args.as_object().size(), 4u);
  EXPECT_EQ(args.find("client_meeting_id")->as_string(), "m1");
  EXPECT_EQ(args.find("filename")->as_string(), "audio.wav");
  EXPECT_EQ(args.find("language_hints")->as_string(), "de,en");
  EXPECT_EQ(base64::decode_strict(args.find("content_b64")->as_string()).value(),
            quorvel::testing::read_bytes(folder_ / "audio.wav"));
  // The logged size is that of the file, 14 bytes, and not of its base64 text, which has 20
  // characters.
  EXPECT_EQ(logs_at(log::Level::Info),
            "recover: submitting audio.wav (14 bytes) for meeting m1\n"
            "recover: wrote 2 segment(s) for meeting m1 from " +
                (folder_ / "audio.wav").native() + "\n");
}

TEST_F(TranscriptRecovery, LanguageHintsFallBack) {
  FakeHttpServer cloud;
  // An error in the submit reply ends the run before any polling. The tests that look only at the
  // request use this and need no poll route.
  cloud.route("POST", kSubmitPath, result(R"({"error":"stop here"})"));
  pair(cloud.url());
  // Nothing valid stored: the stored list is not used.
  auto store = framework::plugins::open_store(handle(), stt_engine::kLanguagePreferencesStoreFile).value();
  // Writes to the store directly, to plant an empty list without going through the preferences
  // setter.
  store->set(stt_engine::kLanguagePreferencesKey, json::parse(R"({"languageHints":[]})").value());
  ASSERT_FALSE(run());
  EXPECT_EQ(submitted_args(cloud).find("language_hints")->as_string(), "en,bn");
  // The default is not applied in build_stt_job_args: given no hints it sends an empty string, so
  // its caller must choose the fallback first.
  EXPECT_EQ(build_stt_job_args("", "a.wav", "m1", {}).find("language_hints")->as_string(), "");
}

TEST_F(TranscriptRecovery, UnreadablePreferencesUseEnglishAndBengali) {
  // A folder in the store file's place: the store cannot be opened.
  fs::create_directories(handle().config().app_data_dir / std::string(stt_engine::kLanguagePreferencesStoreFile));
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"error":"stop here"})"));
  pair(cloud.url());
  ASSERT_FALSE(run());
  // Failing to read the preferences costs only a warning. The run goes on to the submit with the
  // same default as for an empty list.
  EXPECT_EQ(submitted_args(cloud).find("language_hints")->as_string(), "en,bn");
  EXPECT_TRUE(logs_at(log::Level::Warn).starts_with("recover: could not load language preferences ("))
      << logs_at(log::Level::Warn);
}

TEST_F(TranscriptRecovery, TheFirstSupportedFileByNameWithoutAudioMp4) {
  fs::remove(folder_ / "audio.wav");
  // Written before a.MP3, so that picking by creation order would give the wrong file. The
  // upper-case extension shows that the match on the type ignores case, while the name is sent
  // unchanged.
  std::ofstream(folder_ / "b.wav") << "bbbb";
  std::ofstream(folder_ / "a.MP3") << "aaaa";
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"error":"stop here"})"));
  pair(cloud.url());
  ASSERT_FALSE(run());
  const json::Value args = submitted_args(cloud);
  EXPECT_EQ(args.find("filename")->as_string(), "a.MP3");
  EXPECT_EQ(args.find("content_b64")->as_string(), base64::encode("aaaa"));
}

TEST_F(TranscriptRecovery, TheSizeLimitOnSparseFiles) {
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"error":"stop here"})"));
  pair(cloud.url());
  fs::remove(folder_ / "audio.wav");
  std::ofstream(folder_ / "audio.mp4").close();
  // Growing the file by resizing gives it its length without writing the data, and the added part
  // reads as zero bytes. The limit itself is allowed, so one byte more is the smallest size that
  // must be refused.
  fs::resize_file(folder_ / "audio.mp4", kTranscriptionSizeLimit + 1);
  EXPECT_EQ(text_of(run()),
            "error: This recording is 25.0 MB. Transcription "
            "accepts recordings up to 25 MB, so it can't be "
            "recovered this way \u2014 the audio file is "
            "untouched in the meeting folder.");
  // The size is checked before anything goes out, so there is neither a request nor an "uploading"
  // event.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(statuses().empty());

  fs::resize_file(folder_ / "audio.mp4", kTranscriptionSizeLimit);
  EXPECT_EQ(text_of(run()), "error: stop here");
  ASSERT_EQ(cloud.requests().size(), 1u);
  const std::string content = submitted_args(cloud).find("content_b64")->as_string();
  // Base64 writes 4 characters for every 3 bytes and pads the rest to 4 more. The integer division
  // drops that rest, so the final 4 is added back: 4 bytes would give 4 / 3 * 4 + 4 = 8. This form
  // holds only for a limit that is not a multiple of 3.
  EXPECT_EQ(content.size(), kTranscriptionSizeLimit / 3 * 4 + 4);
  EXPECT_EQ(base64::decode_strict(content).value(), std::string(kTranscriptionSizeLimit, '\0'));
}

// ---- bad input: refused before the pairing is read, nothing changed ----

TEST_F(TranscriptRecovery, BadInputFailsBeforeThePairingIsRead) {
  add_meeting("no-folder");
  add_meeting("blank-folder", " \t ");
  fs::create_directories(recordings() / "silent");
  add_meeting("no-audio", (recordings() / "silent").native());
  fs::create_directories(recordings() / "empty");
  std::ofstream(recordings() / "empty" / "audio.mp4").close();
  add_meeting("empty-audio", (recordings() / "empty").native());
  add_meeting("gone-folder", (recordings() / "gone").native());
  // Set before all the cases, so one that reached for the pairing too early would show the storage
  // error in place of its own message.
  keychain().fail_with(stt_engine::testing::kUnreachable);  // reading the pairing would fail

  // The first id mixes ordinary blanks with a no-break space, which must count as blank too. A
  // folder that is gone gives the same message as one without audio, while an audio file of zero
  // bytes has a message of its own.
  const std::pair<const char*, const char*> cases[] = {
      {" \u00a0\t", "meeting_id cannot be empty"},
      {"nobody", "This meeting no longer exists."},
      {"no-folder", "This meeting has no saved recording folder."},
      {"blank-folder", "This meeting has no saved recording folder."},
      {"no-audio", "No recording file was found for this meeting."},
      {"gone-folder", "No recording file was found for this meeting."},
      {"empty-audio", "The saved recording for this meeting is empty."},
  };
  for (auto [id, error] : cases) EXPECT_EQ(text_of(run(id)), std::string("error: ") + error) << id;
  EXPECT_TRUE(statuses().empty());

  // A valid meeting gets as far as the pairing and meets the planted failure, which proves that
  // the cases above really ended before that point.
  EXPECT_TRUE(
      text_of(run()).starts_with("error: Credential storage is unavailable (Couldn't access platform "
                                 "secure storage: no session bus) \u2014 reconnect to Vorlis in Settings"))
      << text_of(run());
  // With the keychain working again but nothing stored, the answer changes from a storage failure
  // to the request to connect.
  keychain().fail_with(std::nullopt);
  EXPECT_EQ(text_of(run()),
            "error: Connect this device to Vorlis in Settings "
            "to transcribe the saved recording.");
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM transcripts"), "0");
}

TEST_F(TranscriptRecovery, ABlankIdTouchesNoDatabaseThroughTheCommand) {
  // A null "force" is accepted like a missing one, so the reply is about the blank id and not
  // about the arguments.
  EXPECT_EQ(call("api_recover_transcript", R"({"meetingId":"   ","force":null})"),
            shell::testing::err("meeting_id cannot be empty"));
  // With the pool closed any query fails. The blank id still gets its own message, while the valid
  // id after it shows the read error and so confirms that the closed pool has an effect.
  pool().close();
  EXPECT_EQ(text_of(run("  ")), "error: meeting_id cannot be empty");
  EXPECT_TRUE(text_of(run()).starts_with("error: Could not read the meeting: ")) << text_of(run());
}

TEST_F(TranscriptRecovery, ACredentialOutsideHttpsOrLoopbackIsNeverSent) {
  // Plain http to a host that is not loopback. The address is refused with the same prefix as a
  // failed connection.
  pair("http://192.0.2.10:8080");
  EXPECT_EQ(text_of(run()),
            "error: Could not reach Vorlis transcription: Vorlis unreachable: "
            "the Vorlis server address must use "
            "https");
}

TEST_F(TranscriptRecovery, TheCredentialAppearsInNoLogOrErrorText) {
  // A value that occurs nowhere else, so finding it in any text means that the credential was
  // copied there.
  const std::string sentinel = "vdvt_SENTINEL_c0ffee";
  // Covers three HTTP failures, a refusal inside a 200 reply, and a job that goes on through two
  // polls to a written transcript.
  const std::vector<std::vector<HttpReply>> submits = {
      {HttpReply::text(401, "")},   {HttpReply::text(403, "")},    {HttpReply::text(502, "")},
      {result(R"({"error":"x"})")}, {result(R"({"job_id":"j"})")},
  };
  for (const auto& submit : submits) {
    FakeHttpServer cloud;
    cloud.route("POST", kSubmitPath, submit);
    cloud.route("POST", kPollPath, std::vector<HttpReply>{result(R"({"status":"queued"})"), completed()});
    pair(cloud.url(), sentinel);
    exec("DELETE FROM transcripts");
    const std::string outcome = text_of(run());
    EXPECT_EQ(outcome.find(sentinel), std::string::npos) << outcome;
  }
  // Looks at the whole capture, whatever the target or level, and not only at the recovery
  // module's lines.
  for (const auto& r : logs_->records()) EXPECT_EQ(r.message.find(sentinel), std::string::npos) << r.message;
}

// ---- the rows ----

TEST_F(TranscriptRecovery, ExistingRowsWithoutForceAnswerAtOnce) {
  add_rows(2);
  FakeHttpServer cloud;
  pair(cloud.url());
  // Existing rows are not a failure of the command: it succeeds, and the "error" member of the
  // reply tells the caller why nothing was done.
  EXPECT_EQ(call("api_recover_transcript", R"({"meetingId":"m1"})"),
            shell::testing::ok(R"({"count":2,"error":"already_has_transcript"})"));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(rows_count(), "2");
}

TEST_F(TranscriptRecovery, ForceReplacesTheRowsInOneRun) {
  add_rows(3);
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"job_id":"j1"})"));
  cloud.route("POST", kPollPath, completed());
  pair(cloud.url());
  EXPECT_EQ(call("api_recover_transcript", R"({"meetingId":"m1","force":true})"),
            shell::testing::ok(R"({"count":2,"recovered":true})"));

  auto conn = pool().acquire().value();
  // The column types are read along with the values, because a time stored as an integer or as
  // text could still convert to the expected number.
  struct Row {
    std::string id, transcript, timestamp, start_type;
    double start, end, duration;
    std::optional<std::string> speaker;
  };
  // Sorting by start time puts the segment at 0 ms into rows[0] and the one at 2000 ms into
  // rows[1], whatever order they were inserted in.
  auto stmt = conn->prepare(
                      "SELECT id, transcript, timestamp, typeof(audio_start_time), "
                      "audio_start_time, audio_end_time, "
                      "duration, speaker, typeof(duration) FROM transcripts WHERE "
                      "meeting_id = 'm1' "
                      "ORDER BY audio_start_time")
                  .value();
  std::vector<Row> rows;
  while (stmt.step().value()) {
    auto row = stmt.row();
    EXPECT_EQ(row.get_at<std::string>(8).value(), "real");
    rows.push_back({row.get_at<std::string>(0).value(), row.get_at<std::string>(1).value(),
                    row.get_at<std::string>(2).value(), row.get_at<std::string>(3).value(),
                    row.get_at<double>(4).value(), row.get_at<double>(5).value(), row.get_at<double>(6).value(),
                    row.get_at<std::optional<std::string>>(7).value()});
  }
  ASSERT_EQ(rows.size(), 2u);
  // The fixed 7 and the set 89ab are the version and variant digits of a version 7 UUID.
  const std::regex id_form(
      "transcript-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-["
      "89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The fraction of a second may be missing or have 3, 6 or 9 digits, but the offset must be
  // written as +00:00 and not as Z.
  const std::regex stamp_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (const auto& row : rows) {
    EXPECT_TRUE(std::regex_match(row.id, id_form)) << row.id;
    EXPECT_TRUE(std::regex_match(row.timestamp, stamp_form)) << row.timestamp;
    EXPECT_EQ(row.start_type, "real");
  }
  EXPECT_NE(rows[0].id, rows[1].id);
  // All the rows of one run share one timestamp, while their ids differ.
  EXPECT_EQ(rows[0].timestamp, rows[1].timestamp);
  // The two final tokens of speaker 1 join into one segment from 0 to 900 ms, stored as 0.0 to 0.9
  // seconds. The non-final token between them and "Hi." leaves no trace.
  EXPECT_EQ(rows[0].transcript, "Hello there.");
  EXPECT_EQ(rows[0].speaker, "1");
  EXPECT_DOUBLE_EQ(rows[0].start, 0.0);
  EXPECT_DOUBLE_EQ(rows[0].end, 0.9);
  EXPECT_DOUBLE_EQ(rows[0].duration, 0.9);
  EXPECT_EQ(rows[1].transcript, "Hi.");
  EXPECT_EQ(rows[1].speaker, std::nullopt);
  EXPECT_DOUBLE_EQ(rows[1].start, 2.0);
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM transcripts WHERE id "
                  "LIKE 'old-%'"),
            "0");
}

TEST_F(TranscriptRecovery, AFailingSecondInsertLeavesTheOldRows) {
  add_rows(3);
  // The first insert sees no recovered row and passes, the second sees one and aborts. By then the
  // write is half done, so the old rows can survive alone only if removal and inserts are undone
  // together.
  exec(
      "CREATE TRIGGER second_fails BEFORE INSERT ON transcripts "
      "WHEN (SELECT COUNT(*) FROM transcripts WHERE id LIKE 'transcript-%') "
      ">= 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"job_id":"j1"})"));
  cloud.route("POST", kPollPath, completed());
  pair(cloud.url());
  const std::string outcome = text_of(run("m1", true));
  EXPECT_TRUE(outcome.starts_with("error: Could not save the recovered transcript: ")) << outcome;
  EXPECT_NE(outcome.find("disk says no"), std::string::npos) << outcome;
  // The inner query sorts the ids, so the joined text does not depend on the order of storage.
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM transcripts "
                  "ORDER BY id)"),
            "old-0,old-1,old-2");
  // No closing status after a failed write.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "queued", "completed"}));
}

TEST_F(TranscriptRecovery, NoSpeechKeepsTheRowsEvenWithForce) {
  add_rows(2);
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"job_id":"j1"})"));
  // A token of blanks alone counts as no speech, and force must not delete the old rows when there
  // is nothing to put in their place.
  cloud.route("POST", kPollPath, completed(R"([{"text":"  "}])"));
  pair(cloud.url());
  EXPECT_EQ(text_of(run("m1", true)), R"({"reason":"no_speech","recovered":false})");
  EXPECT_EQ(rows_count(), "2");
  EXPECT_EQ(logs_at(log::Level::Info).find("recover: job j1 produced no speech for m1\n") != std::string::npos, true);
}

TEST_F(TranscriptRecovery, RowsWrittenMeanwhileWinWithoutForce) {
  FakeHttpServer cloud;
  cloud.route("POST", kSubmitPath, result(R"({"job_id":"j1"})"));
  // Another writer stores a transcript while the job runs.
  cloud.route("POST", kPollPath, [this](const quorvel::testing::RecordedRequest&) {
    add_rows(1);
    return completed();
  });
  pair(cloud.url());
  // The count of 1 is the other writer's row. The two segments from the job are discarded.
  EXPECT_EQ(text_of(run()), R"({"count":1,"error":"already_has_transcript"})");
  EXPECT_EQ(query("SELECT group_concat(id) FROM transcripts"), "old-0");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "queued", "completed"}));
}

}  // namespace
}  // namespace quorvel::audio
