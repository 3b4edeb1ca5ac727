// The remote delete and its sibling sweep against a fake cloud service.
#include <map>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fake_http_server.h"
#include "sync_fixture.h"

namespace quorvel::vorlis_sync {
namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using HttpReply = quorvel::testing::Reply;
using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;
using stt_engine::RelayHealth;
using stt_engine::testing::kUnreachable;

// Besides being searched for in errors and logs, this token has the form that a 401 marks as an
// unauthorized device. The hand-entered key used below lacks that form.
constexpr const char* kDeleteToken = "vdvt_SENTINEL_delete_7e21";
constexpr const char* kDelete = "/api/tools/delete_meeting";
constexpr const char* kList = "/api/tools/list_meetings";
// Expected word for word after a 401 on the main deletion, for both forms of credential.
constexpr const char* kRepair =
    "Vorlis rejected this device's credential (it may have been revoked) \u2014 disconnect and pair again with a "
    "new code.";

// A test pairs, sets the fake service's answers, sends the command with remove() and reads back
// what reached the service with calls(). Replies, requests, log lines and the shared relay health
// together show how far a deletion went.
class DeleteRemoteTest : public testing::SyncFixture {
 protected:
  // Writes the two halves of a pairing directly, without the exchange request, so the server's
  // list of requests stays free for the calls under test.
  void pair(const std::string& credential = kDeleteToken) {
    store()->set("relay_base_url", server_.url());
    set_secret(credential);
  }
  // Answers each deletion from the table by its note id; others {"deleted":true}.
  void answer_deletes(std::map<std::string, HttpReply> replies) {
    // The table is moved into the handler, which then owns it for as long as the route lives.
    // Setting the route again replaces the answers, as tests with several cases rely on.
    server_.route("POST", kDelete, [replies = std::move(replies)](const RecordedRequest& request) {
      auto body = json::parse(request.body);
      const std::string id = body->find("args")->find("note_id")->as_string();
      auto found = replies.find(id);
      return found != replies.end() ? found->second : HttpReply::json(200, R"({"result":{"deleted":true}})");
    });
  }
  // The tool calls made, as "tool args" lines.
  std::string calls() {
    std::string out;
    const auto requests = server_.requests();
    for (size_t i = mark_; i < requests.size(); ++i) {
      const RecordedRequest& r = requests[i];
      // Reading the calls also checks the credential on each of them, so this helper fits only
      // tests paired with the default token.
      EXPECT_EQ(r.header("x-vorlis-key"), kDeleteToken);
      // The prefix is cut off by length without a look at it, so requests after the mark must all
      // be tool calls.
      out += r.path.substr(std::string("/api/tools/").size()) + " " + json::to_text(*json::parse(r.body)->find("args")) + "\n";
    }
    return out;
  }
  Reply remove(const std::string& args) { return call("vorlis_sync_delete_remote", args); }

  FakeHttpServer server_;
  size_t mark_ = 0;  // requests before this are not shown by calls()
};

TEST_F(DeleteRemoteTest, WithoutAClientIdOnlyTheMeetingIsDeleted) {
  pair();
  add_meeting("m1", std::nullopt, "synced");
  // A waiting push, so the test can show that a remote deletion leaves the local queue as it is.
  ASSERT_TRUE(enqueue_sync_push(pool(), "m1", "summary", "{}"));
  answer_deletes({{"vm-1", HttpReply::json(200, R"({"result":{"ok":true,"deleted":true}})")}});
  // Absent, blank and null client ids all mean the same: no sweep.
  for (const char* args : {R"({"vorlisMeetingId":" vm-1 "})", R"({"vorlisMeetingId":"vm-1","clientMeetingId":" "})",
                           R"({"vorlisMeetingId":"vm-1","clientMeetingId":null})"}) {
    SCOPED_TRACE(args);
    // Moves the mark on, so each round sees its own request only.
    mark_ = server_.requests().size();
    // The service's result is passed on with its extra field. Without a sweep there is no count of
    // siblings in it.
    EXPECT_EQ(remove(args), ok(R"({"deleted":true,"ok":true})"));
    EXPECT_EQ(calls(), "delete_meeting {\"note_id\":\"vm-1\"}\n");
  }
  // Local data is left alone.
  EXPECT_EQ(query("SELECT vorlis_sync FROM meetings WHERE id = 'm1'"), "synced");
  EXPECT_EQ(query("SELECT COUNT(*) || '' FROM vorlis_sync_queue"), "1");
  EXPECT_EQ(sync_logs(), "");
}

TEST_F(DeleteRemoteTest, TheSweepDeletesOnlyTrueSiblingsAndCountsConfirmedOnes) {
  pair();
  // Client ids are compared exactly, so a trailing space (vm-3) or another case (M1) is no match.
  // Entries with an empty, missing or numeric id are passed over, and so are those without a
  // client id and those that are no objects.
  server_.route("POST", kList, HttpReply::json(200, R"({"result":{"meetings":[)"
                                                    R"({"id":"vm-1","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-2","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-3","client_meeting_id":"m1 "},)"
                                                    R"({"id":"vm-4","client_meeting_id":"M1"},)"
                                                    R"({"id":"","client_meeting_id":"m1"},)"
                                                    R"({"client_meeting_id":"m1"},)"
                                                    R"({"id":5,"client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-x"},"m1",null,)"
                                                    R"({"id":"vm-5","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-6","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-7","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-8","client_meeting_id":"m1"},)"
                                                    R"({"id":"vm-9","client_meeting_id":"m1"}]}})"));
  // vm-2 and vm-9 are not in the table and get the default confirmation, which makes the count 2.
  // vm-5 and vm-6 answer 200, but false and the text "true" do not confirm a deletion.
  answer_deletes({{"vm-1", HttpReply::json(200, R"({"result":{"deleted":true}})")},
                  {"vm-5", HttpReply::json(200, R"({"result":{"deleted":false}})")},
                  {"vm-6", HttpReply::json(200, R"({"result":{"deleted":"true"}})")},
                  {"vm-7", HttpReply::json(500, "")},
                  {"vm-8", HttpReply::json(401, "")}});
  // The given client id is trimmed before the comparison, although the listed ones are not.
  EXPECT_EQ(remove(R"({"vorlisMeetingId":"vm-1","clientMeetingId":" m1\n"})"),
            ok(R"({"deleted":true,"siblings_deleted":2})"));
  // vm-9 is still asked after a 500 and a 401, so no failure of a sibling ends the sweep.
  EXPECT_EQ(calls(),
            "delete_meeting {\"note_id\":\"vm-1\"}\n"
            "list_meetings {\"limit\":1000}\n"
            "delete_meeting {\"note_id\":\"vm-2\"}\n"
            "delete_meeting {\"note_id\":\"vm-5\"}\n"
            "delete_meeting {\"note_id\":\"vm-6\"}\n"
            "delete_meeting {\"note_id\":\"vm-7\"}\n"
            "delete_meeting {\"note_id\":\"vm-8\"}\n"
            "delete_meeting {\"note_id\":\"vm-9\"}\n");
  // Only failed requests are logged. The unconfirmed vm-5 and vm-6 lower the count without a line.
  EXPECT_EQ(sync_logs(),
            "vorlis-sync: sibling artifact delete failed (vm-7): Vorlis answered HTTP 500\n"
            "vorlis-sync: sibling artifact delete failed (vm-8): device credential rejected (401)\n");
  // The sibling's 401 marks the credential as the main deletion's would.
  EXPECT_EQ(stt_engine::relay_health(), RelayHealth::device_unauthorized);
}

TEST_F(DeleteRemoteTest, ResultsThatAreNoObjectAndFailedListings) {
  pair();
  struct Case {
    std::string deleted;  // the main deletion's reply body
    HttpReply listing;
    std::string answer;
    std::string log;
  };
  // The count can be added only to an object, so null, a missing result and a list are answered
  // without it, even with a sibling in the listing. A listing of the wrong shape passes silently,
  // while a failed one is logged. With an object the count is then 0, and the main deletion still
  // counts as done.
  const std::vector<Case> cases = {
      {R"({"result":null})", HttpReply::json(200, R"({"result":{"meetings":[{"id":"vm-2","client_meeting_id":"m1"}]}})"),
       "null", ""},
      {R"({"other":1})", HttpReply::json(200, R"({"result":{"meetings":{}}})"), "null", ""},
      {R"({"result":[1]})", HttpReply::json(200, R"({"result":null})"), "[1]", ""},
      {R"({"result":{"deleted":true}})", HttpReply::json(503, ""), R"({"deleted":true,"siblings_deleted":0})",
       "vorlis-sync: sibling sweep skipped (list_meetings failed: Vorlis answered HTTP 503)\n"},
      {R"({"result":{}})", HttpReply::json(403, ""), R"({"siblings_deleted":0})",
       "vorlis-sync: sibling sweep skipped (list_meetings failed: tool not allowed for this device (403))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    // Each case expects exactly its own log, so the lines of the one before must go.
    logs_->clear();
    mark_ = server_.requests().size();
    answer_deletes({{"vm-1", HttpReply::json(200, c.deleted)}});
    server_.route("POST", kList, c.listing);
    EXPECT_EQ(remove(R"({"vorlisMeetingId":"vm-1","clientMeetingId":"m1"})"), ok(c.answer));
    EXPECT_EQ(sync_logs(), c.log);
  }
}

TEST_F(DeleteRemoteTest, FailuresOfTheMainDeletion) {
  struct Case {
    std::string credential;
    HttpReply reply;
    std::string error;
    RelayHealth health;
  };
  // A 401 gives the advice to pair again and, for a device token, changes the health. Any other
  // status is wrapped in the general message and leaves the health alone.
  const std::vector<Case> cases = {
      {kDeleteToken, HttpReply::json(401, ""), kRepair, RelayHealth::device_unauthorized},
      // A hand-entered key of another form is not marked.
      {"hand-entered-key", HttpReply::json(401, ""), kRepair, RelayHealth::ready},
      {kDeleteToken, HttpReply::json(403, ""), "could not remove the meeting from Vorlis: tool not allowed for this device (403)",
       RelayHealth::ready},
      {kDeleteToken, HttpReply::json(500, "{}"), "could not remove the meeting from Vorlis: Vorlis answered HTTP 500",
       RelayHealth::ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The health outlives a case: without this reset the first one would leave it unauthorized and
    // the second, which expects ready, would fail.
    stt_engine::set_relay_health(RelayHealth::ready);
    mark_ = server_.requests().size();
    pair(c.credential);
    server_.route("POST", kDelete, c.reply);
    EXPECT_EQ(remove(R"({"vorlisMeetingId":"vm-1","clientMeetingId":"m1"})"), err(c.error));
    // A client id was given, so a second request would mean that the sweep ran although the
    // meeting itself was not deleted.
    EXPECT_EQ(server_.requests().size() - mark_, 1u);  // no sweep
    EXPECT_EQ(stt_engine::relay_health(), c.health);
  }
}

TEST_F(DeleteRemoteTest, NothingIsSentWithoutAUsablePairing) {
  // The route would answer with success, so a request that got through would show up in the reply
  // as well as in the count at the end.
  server_.route("POST", kDelete, HttpReply::json(200, R"({"result":{}})"));
  // The pairing is built up in steps: with nothing stored, and then with the address alone, the
  // answer is the same.
  EXPECT_EQ(remove(R"({"vorlisMeetingId":"vm-1"})"), err("not paired with Vorlis"));
  store()->set("relay_base_url", server_.url());
  EXPECT_EQ(remove(R"({"vorlisMeetingId":"vm-1"})"), err("not paired with Vorlis"));
  set_secret(kDeleteToken);
  // From here on the pairing is complete, so the refusals are about the arguments: a blank id, a
  // missing id and a client id of the wrong type.
  EXPECT_EQ(remove("{\"vorlisMeetingId\":\" \u2002\"}"), err("vorlis_meeting_id cannot be empty"));
  EXPECT_FALSE(remove(R"({"clientMeetingId":"m1"})").ok);
  EXPECT_FALSE(remove(R"({"vorlisMeetingId":"vm-1","clientMeetingId":4})").ok);
  // A keychain that cannot be read has its own error. Reporting it as not paired would send the
  // user to pair again for nothing.
  keychain().fail_with(kUnreachable);
  Reply locked = remove(R"({"vorlisMeetingId":"vm-1"})");
  EXPECT_EQ(locked, err("credential storage unavailable: " + kUnreachable.message())) << locked;
  // Must be undone before the next step, which needs a readable credential to get as far as the
  // address.
  keychain().fail_with(std::nullopt);
  // The credential never goes in the clear to another host.
  store()->set("relay_base_url", "http://example.com");
  Reply plain = remove(R"({"vorlisMeetingId":"vm-1"})");
  // Only the start is compared; the rest is the reason given by the connection. The next line
  // makes sure that this reason does not carry the credential.
  EXPECT_TRUE(plain.body.starts_with("could not remove the meeting from Vorlis: Vorlis unreachable: ")) << plain;
  EXPECT_EQ(plain.body.find(kDeleteToken), std::string::npos);
  // Counts over the whole test: none of the refusals above reached the fake service.
  EXPECT_EQ(server_.requests().size(), 0u);
  for (const auto& r : logs_->records()) EXPECT_EQ(r.message.find(kDeleteToken), std::string::npos) << r.message;
}

}  // namespace
}  // namespace quorvel::vorlis_sync
