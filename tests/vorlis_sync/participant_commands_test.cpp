// Participants, attendees and the account list through the dispatcher on a
// real meeting database.
#include "vorlis_sync/participant_commands.h"

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace quorvel::vorlis_sync {
namespace {

using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;

class ParticipantCommandsTest : public testing::SyncFixture {
 protected:
  // The participants are pasted in as raw JSON, so a test can also send a wrong type. The id is
  // pasted between quotes, so escapes such as \t are resolved by the JSON reader.
  Reply save(const std::string& id, const std::string& participants) {
    return call("vorlis_sync_save_participant_emails",
                R"({"meetingId":")" + id + R"(","participants":)" + participants + "}");
  }
  Reply read(const std::string& command, const std::string& id) {
    return call(command, R"({"meetingId":")" + id + "\"}");
  }
  // Writes a column directly, past the cleaning done by the save command, so texts that a save
  // would not produce can be planted. An absent text is stored as NULL.
  void set_column(const std::string& id, const std::string& column, const std::optional<std::string>& text) {
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE meetings SET " + column + " = ? WHERE id = ?", text, id));
  }
  // The creation time is stored exactly as given, which lets a test plant one that is no
  // timestamp.
  void add_dated(const std::string& id, const std::string& created_at, const std::optional<std::string>& state,
                 const std::optional<std::string>& account_id, const std::optional<std::string>& account_name) {
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, vorlis_account_id, "
        "vorlis_account_name) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, "T " + id, created_at, created_at, state, account_id, account_name));
  }
};

TEST_F(ParticipantCommandsTest, SavingCleansTheListAndReadingHandsItBack) {
  add_meeting("m1");
  struct Case {
    std::string participants;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"[]", "[]"},
      // Trimmed and fully lower-cased ("İ" becomes "i̇"); the name keeps its case.
      {"[{\"email\":\"  ANN@Example.COM\\t\",\"name\":\"  Ann Lee \"},{\"email\":\"\u0130VY@X.IO\"}]",
       "[{\"email\":\"ann@example.com\",\"name\":\"Ann Lee\"},{\"email\":\"i\u0307vy@x.io\",\"name\":\"\"}]"},
      // The first of an address wins, with its (empty) name.
      {R"([{"email":"bo@x.io"},{"email":" BO@x.io ","name":"Bo"},{"email":"bo@x.io","name":"Later"}])",
       R"([{"email":"bo@x.io","name":""}])"},
      // No address, a non-string one, no at sign, blanks: dropped; a lone "@" passes.
      {R"([{"name":"A"},{"email":5,"name":"B"},{"email":"plain"},{"email":"  "},{"email":"@"}])",
       R"([{"email":"@","name":""}])"},
      // Non-objects dropped; extra members dropped; a name that is no string is "".
      {R"([1,"x@y",["x@y"],null,{"email":"c@x.io","name":null,"role":"host"},{"email":"d@x.io","name":7}])",
       R"([{"email":"c@x.io","name":""},{"email":"d@x.io","name":""}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.participants);
    // The expected count is taken from the cleaned list, not from the input: five entries of which
    // only the lone "@" passes give 1.
    const auto count = json::parse(c.stored)->as_array().size();
    // The blanks around the id are deliberate; the command must trim them and still find m1.
    EXPECT_EQ(save(" m1 ", c.participants),
              ok(R"({"count":)" + std::to_string(count) + R"(,"participants":)" + c.stored + R"(,"saved":true})"));
    EXPECT_EQ(query("SELECT participant_emails FROM meetings WHERE id = 'm1'"), c.stored);
    EXPECT_EQ(read("vorlis_sync_get_participant_emails", "m1"), ok(c.stored));
  }
  // Saving neither queues nor changes the state.
  EXPECT_EQ(query("SELECT COUNT(*) || '|' || (SELECT COALESCE(vorlis_sync, 'none') FROM meetings) FROM "
                  "vorlis_sync_queue"),
            "0|none");
}

TEST_F(ParticipantCommandsTest, IdRulesAndBadArguments) {
  add_meeting("m1");
  set_column("m1", "participant_emails", R"([{"email":"a@b","name":""}])");
  EXPECT_EQ(save("nope", R"([{"email":"a@b"}])"), err("meeting not found"));
  EXPECT_EQ(save(" \\u00a0", "[]"), err("meeting_id cannot be empty"));
  // The list must be an array. A null, a single object or a bare text is refused as a whole,
  // unlike a bad entry inside an array, which is merely dropped.
  for (const char* bad : {"null", R"({"email":"x@y"})", R"("x@y")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(save("m1", bad).ok);
  }
  EXPECT_FALSE(call("vorlis_sync_save_participant_emails", R"({"meetingId":"m1"})").ok);
  // The text planted at the start is still there, so none of the refused saves wrote anything.
  EXPECT_EQ(query("SELECT participant_emails FROM meetings WHERE id = 'm1'"), R"([{"email":"a@b","name":""}])");
  for (const char* command : {"vorlis_sync_get_participant_emails", "vorlis_sync_get_meeting_attendees"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(read(command, "nope"), ok("[]"));
    EXPECT_EQ(read(command, "\\t "), err("meeting_id cannot be empty"));
    EXPECT_FALSE(call(command, R"({"meetingId":5})").ok);
  }
}

// Reading checks only that the stored text is JSON, not that it is a list of participants: an
// object is handed back too, rewritten without spare blanks. NULL and blank texts count as an
// empty list. A text that does not parse is reported and left in the column as it was.
TEST_F(ParticipantCommandsTest, StoredTextsAreHandedBackOrRefused) {
  add_meeting("m1");
  struct Case {
    std::optional<std::string> stored;
    bool ok;
    std::string reply;  // or the start of the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "[]"},
      {"", true, "[]"},
      {" \n\t", true, "[]"},
      {R"( {"any":[1, 2]} )", true, R"({"any":[1,2]})"},
      {"[{\"email\":\"a@b\"}", false, "invalid stored "},
      {"not json", false, "invalid stored "},
  };
  // Both columns follow the same rules, so one table serves both; only the start of the error
  // message differs.
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"participant_emails", "vorlis_sync_get_participant_emails"},
      {"vorlis_attendees", "vorlis_sync_get_meeting_attendees"}};
  for (const auto& [column, command] : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + " " + c.stored.value_or("NULL"));
      set_column("m1", column, c.stored);
      Reply reply = read(command, "m1");
      EXPECT_EQ(reply.ok, c.ok) << reply;
      if (c.ok) {
        EXPECT_EQ(reply.body, c.reply);
      } else {
        const std::string prefix = column == "participant_emails" ? "invalid stored participant emails: "
                                                                  : "invalid stored attendees: ";
        EXPECT_TRUE(reply.body.starts_with(prefix)) << reply;
        EXPECT_GT(reply.body.size(), prefix.size()) << reply;  // the reader's message follows
        // Reading through the optional is sound here because the NULL case is among those that
        // succeed.
        EXPECT_EQ(query("SELECT " + column + " FROM meetings WHERE id = 'm1'"), *c.stored);
      }
    }
  }
}

// The rows go in as old, new, mid and must come out as new, mid, old, so the order is that of the
// creation time and not of insertion. The fraction in 09:30:15.123456 is cut off, and blank
// account fields become null while a blank sync state stays "".
TEST_F(ParticipantCommandsTest, TheAccountListIsNewestFirstWithNullsForBlanks) {
  EXPECT_EQ(call("vorlis_sync_meetings_by_account"), ok(R"({"count":0,"meetings":[]})"));
  add_dated("old", "2026-01-01T08:00:00+00:00", std::nullopt, std::nullopt, std::nullopt);
  add_dated("new", "2026-03-01T09:30:15.123456+00:00", "synced", "acc-1", "Acme");
  add_dated("mid", "2026-02-01T10:00:00+00:00", "", "", "");
  EXPECT_EQ(call("vorlis_sync_meetings_by_account"),
            ok(R"({"count":3,"meetings":[)"
               R"({"created_at":"2026-03-01T09:30:15Z","id":"new","title":"T new","vorlis_account_id":"acc-1",)"
               R"("vorlis_account_name":"Acme","vorlis_sync":"synced"},)"
               R"({"created_at":"2026-02-01T10:00:00Z","id":"mid","title":"T mid","vorlis_account_id":null,)"
               R"("vorlis_account_name":null,"vorlis_sync":""},)"
               R"({"created_at":"2026-01-01T08:00:00Z","id":"old","title":"T old","vorlis_account_id":null,)"
               R"("vorlis_account_name":null,"vorlis_sync":null}]})"));

  // A creation time that is no timestamp fails the whole list.
  add_dated("bad", "yesterday", std::nullopt, std::nullopt, std::nullopt);
  // The three good rows are not returned alongside the error: one unreadable time costs the caller
  // the entire reply.
  Reply broken = call("vorlis_sync_meetings_by_account");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.body.starts_with("database error: ")) << broken;
}

}  // namespace
}  // namespace quorvel::vorlis_sync
