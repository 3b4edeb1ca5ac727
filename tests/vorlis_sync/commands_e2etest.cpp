// The sync panel's commands of the real program, called through tools/ipc on
// a database of an earlier run, paired to a fake cloud service on 127.0.0.1.
#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "platform/keychain.h"
#include "support/fake_http_server.h"
#include "support/ipc_program.h"
#include "support/temp_dir.h"
#include "vorlis_sync/seeded_database.h"
#include "vorlis_sync/worker.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using HttpReply = testing::Reply;
using Answer = std::pair<int, std::string>;
// The fake cloud hands this token out at pairing. The test expects it in the key header of later
// calls and then searches the log for it, so it has to be a text that nothing else in the log
// could contain by chance.
constexpr const char* kPanelToken = "vdvt_e2e_sync_panel_41c7";

// Opens its own connection for each call, beside the one the running program holds. A failure
// comes back as text instead of ending the test, so the comparison in the caller prints the cause.
// The statement must select one column; a result without rows gives an empty string.
std::string query(const fs::path& db, const std::string& sql) {
  auto conn = database::Connection::open(db.native(), {});
  if (!conn) return "open failed: " + conn.error().text();
  auto rows = (*conn)->query_all<std::optional<std::string>>(sql);
  if (!rows) return "query failed: " + rows.error().text();
  std::string out;
  // A null is printed as NULL, which keeps it apart from an empty text; each row ends in a
  // newline.
  for (const auto& row : *rows) out += (row ? *row : "NULL") + "\n";
  return out;
}

// One long run on shared state: each step relies on the rows left by the steps before it, so
// moving or removing a call changes what the later queries and listings must show.
TEST(SyncCommandsIpc, ThePanelSendsReadsOptsOutAndDeletesThroughToolsIpc) {
  FakeHttpServer cloud;
  cloud.route("POST", "/api/pairing/exchange", HttpReply::json(200, std::string(R"({"token":")") + kPanelToken + "\"}"));
  // Answers by the note id in the request: vm-broken fails with a 500 and any other id is
  // confirmed as deleted. That lets one sweep meet both outcomes.
  cloud.route("POST", "/api/tools/delete_meeting", [](const RecordedRequest& request) {
    const std::string id = json::parse(request.body)->find("args")->find("note_id")->as_string();
    if (id == "vm-broken") return HttpReply::json(500, "{}");
    return HttpReply::json(200, R"({"result":{"deleted":true}})");
  });
  // Matched against m1, the list holds the meeting itself (vm-1), two siblings (vm-2 and
  // vm-broken), an id that differs by a trailing space (vm-3) and one of another meeting (vm-4).
  // With vm-broken failing, one sibling is left to count.
  cloud.route("POST", "/api/tools/list_meetings",
              HttpReply::json(200, R"({"result":{"meetings":[)"
                                   R"({"id":"vm-1","client_meeting_id":"m1"},)"
                                   R"({"id":"vm-2","client_meeting_id":"m1"},)"
                                   R"({"id":"vm-broken","client_meeting_id":"m1"},)"
                                   R"({"id":"vm-3","client_meeting_id":"m1 "},)"
                                   R"({"id":"vm-4","client_meeting_id":"m2"}]}})"));
  testing::TempDir home("sync-commands-ipc");
  const fs::path data_dir = home.path() / "data" / std::string(platform::kAppIdentifier);
  const fs::path db = data_dir / database::kDatabaseFileName;
  // The rows must be in place before the program starts. Only m1 gets a summary, so sending it
  // queues two pushes. The fraction of a second and the stale account on m1 are there to be seen
  // changed in the listing by account further down.
  ASSERT_NO_FATAL_FAILURE(testing::seed_database(
      data_dir, "INSERT INTO meetings (id, title, created_at, updated_at, vorlis_account_id) VALUES "
                "('m1', 'Standup', '2026-07-05T10:00:00.250+00:00', 'x', 'stale-account'),"
                "('m2', 'Review', '2026-07-06T11:00:00+00:00', 'x', NULL);"
                "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
                "('m1', 'completed', 'x', 'x', '{\"markdown\":\"Done\"}');"));
  // The worker stays in its start delay: the queue holds what the commands left.
  testing::IpcProgram program(home.path(), {{platform::kKeychainVariable, "memory"},
                                            {vorlis_sync::kSyncStartDelayVariable, "3600000"}});
  // The calls below need the program to be listening, so a failed start ends the test here and
  // prints the log.
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  // Asked before pairing on purpose. A refusal arrives as code 1 with the error as a quoted JSON
  // string, where an answer has code 0.
  EXPECT_EQ(program.ipc("vorlis_sync_delete_remote", R"({"vorlisMeetingId":"vm-1"})"),
            (Answer{1, R"("not paired with Vorlis")"}));
  // The address of the fake server is known only at run time, so the arguments are built as a JSON
  // value and not written as a literal.
  const std::string pair = json::to_text(json::Value(json::Object{{"baseUrl", cloud.url()}, {"code", "vpcd_e2e"}}));
  ASSERT_EQ(program.ipc("vorlis_sync_pair", pair).first, 0) << program.log();

  // The meeting id and the texts are trimmed. Of the three attendees, the one with an empty name
  // and the number 5 are dropped without an error. The email keeps its capitals, unlike the
  // participant emails saved further down.
  EXPECT_EQ(program.ipc("vorlis_sync_enqueue_meeting",
                        R"({"meetingId":" m1 ","eventId":"ev-9","accountId":"acc-1","accountName":"Acme",)"
                        R"("attendees":[{"email":" Ann@Example.com ","name":" Ann ","self":true},{"name":""},5]})"),
            (Answer{0, R"({"queued":true})"}));
  // The refusal must leave m2 untouched; the listing by account later shows its sync state still
  // null.
  EXPECT_EQ(program.ipc("vorlis_sync_enqueue_meeting", R"({"meetingId":"m2","attendees":"x"})"),
            (Answer{1, R"("attendees must be an array")"}));
  EXPECT_EQ(program.ipc("vorlis_sync_enqueue_meeting", R"({"meetingId":"nope"})"),
            (Answer{1, R"("meeting not found: nope")"}));
  EXPECT_EQ(program.ipc("vorlis_sync_get_meeting", R"({"meetingId":"m1"})"),
            (Answer{0, R"({"vorlis_meeting_id":null,"vorlis_sync":"pending"})"}));
  // Sorting by kind puts summary before transcript whatever the order of insertion. The account
  // name is not part of the payload; it shows up again in the listing by account.
  EXPECT_EQ(query(db, "SELECT kind || ' ' || payload_json FROM vorlis_sync_queue ORDER BY kind"),
            "summary {}\n"
            R"(transcript {"account_id":"acc-1","attendees":[{"email":"Ann@Example.com","name":"Ann","self":true}],)"
            R"("event_id":"ev-9"})"
            "\n");
  EXPECT_EQ(program.ipc("vorlis_sync_get_meeting_attendees", R"({"meetingId":"m1"})"),
            (Answer{0, R"([{"email":"Ann@Example.com","name":"Ann","self":true}])"}));

  // Opted out: the queue is cleared and a later send is refused by a reply.
  EXPECT_EQ(program.ipc("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":true})"),
            (Answer{0, R"({"vorlis_meeting_id":null,"vorlis_sync":"opted_out"})"}));
  // Appending an empty text makes SQLite return the count as text, the type query() reads.
  EXPECT_EQ(query(db, "SELECT COUNT(*) || '' FROM vorlis_sync_queue"), "0\n");
  // For a meeting that takes part, attendees of 5 would be an error. Code 0 with a reason shows
  // that the opt-out is looked at first.
  EXPECT_EQ(program.ipc("vorlis_sync_enqueue_meeting", R"({"meetingId":"m1","attendees":5})"),
            (Answer{0, R"({"queued":false,"reason":"opted_out"})"}));
  EXPECT_EQ(program.ipc("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":"no"})").first, 1);
  // Opting back in queues the pushes again by itself. The earlier links were in the cleared
  // payload and this command takes none, so the transcript push now carries an empty object.
  EXPECT_EQ(program.ipc("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":false})"),
            (Answer{0, R"({"vorlis_meeting_id":null,"vorlis_sync":"pending"})"}));
  EXPECT_EQ(query(db, "SELECT kind || ' ' || payload_json FROM vorlis_sync_queue ORDER BY kind"),
            "summary {}\ntranscript {}\n");

  EXPECT_EQ(program.ipc("vorlis_sync_save_participant_emails",
                        R"({"meetingId":"m2","participants":[{"name":"Bo","email":" BO@x.org "},)"
                        R"({"name":"Bob","email":"bo@X.org"},{"email":"  "},"x"]})"),
            (Answer{0, R"({"count":1,"participants":[{"email":"bo@x.org","name":"Bo"}],"saved":true})"}));
  EXPECT_EQ(program.ipc("vorlis_sync_get_participant_emails", R"({"meetingId":"m2"})"),
            (Answer{0, R"([{"email":"bo@x.org","name":"Bo"}])"}));
  // A null list is an error here, whereas the enqueue command takes null attendees as absent.
  EXPECT_EQ(program.ipc("vorlis_sync_save_participant_emails", R"({"meetingId":"m2","participants":null})").first,
            1);
  // m2, created a day later, comes first. Times are given in whole seconds with a Z, so
  // 10:00:00.250+00:00 becomes 10:00:00Z. The account from the enqueue has replaced the stale one
  // on m1 and has outlived the opt-out.
  EXPECT_EQ(program.ipc("vorlis_sync_meetings_by_account"),
            (Answer{0, R"({"count":2,"meetings":[)"
                       R"({"created_at":"2026-07-06T11:00:00Z","id":"m2","title":"Review","vorlis_account_id":null,)"
                       R"("vorlis_account_name":null,"vorlis_sync":null},)"
                       R"({"created_at":"2026-07-05T10:00:00Z","id":"m1","title":"Standup",)"
                       R"("vorlis_account_id":"acc-1","vorlis_account_name":"Acme","vorlis_sync":"pending"}]})"}));

  // The cloud meeting and its true siblings; a failing sibling is passed over.
  const size_t before = cloud.requests().size();
  // vm-2 is the one confirmed sibling: vm-1 is in the list too but is the main deletion, and
  // vm-broken fails without turning the answer into an error.
  EXPECT_EQ(program.ipc("vorlis_sync_delete_remote", R"({"vorlisMeetingId":"vm-1","clientMeetingId":"m1"})"),
            (Answer{0, R"({"deleted":true,"siblings_deleted":1})"}));
  std::string calls;
  const auto requests = cloud.requests();
  // Starts at the mark taken before the deletion, which leaves out the pairing exchange.
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("x-vorlis-key"), kPanelToken);
    calls += requests[i].path + " " + requests[i].body + "\n";
  }
  // The order is part of the check: the main deletion, then the listing, then the siblings as
  // listed. vm-3 and vm-4 must not appear.
  EXPECT_EQ(calls,
            "/api/tools/delete_meeting {\"args\":{\"note_id\":\"vm-1\"}}\n"
            "/api/tools/list_meetings {\"args\":{\"limit\":1000}}\n"
            "/api/tools/delete_meeting {\"args\":{\"note_id\":\"vm-2\"}}\n"
            "/api/tools/delete_meeting {\"args\":{\"note_id\":\"vm-broken\"}}\n");
  // Local data stays as it was.
  EXPECT_EQ(query(db, "SELECT id || ' ' || vorlis_sync FROM meetings WHERE id = 'm1'"), "m1 pending\n");
  // These are the two pushes from opting back in. The count holds only while the worker is still
  // waiting and has not taken them.
  EXPECT_EQ(query(db, "SELECT COUNT(*) || '' FROM vorlis_sync_queue"), "2\n");

  // Stopped before the log is searched, so lines written while shutting down are covered as well.
  EXPECT_EQ(program.stop(), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("vorlis-sync: sibling artifact delete failed (vm-broken)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPanelToken), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel
