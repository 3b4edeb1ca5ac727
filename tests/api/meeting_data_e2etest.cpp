// The meeting data commands through the real program's IPC transport, after
// the front end's first-launch step has made the database.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

// One program instance serves the whole test, and each step builds on what the earlier ones
// stored: m1 is saved, renamed, read, searched and deleted. Moving a call changes what the later
// ones expect.
TEST(MeetingDataE2e, TheElevenCommandsAnswerOverIpc) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("meeting-data"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // Before the database exists the framework refuses the call.
  EXPECT_EQ(program.call("api_get_meetings").first, 400);
  ASSERT_EQ(program.call("initialize_fresh_database"), (Reply{200, "null"})) << program.log();

  // The segment at 5.0 seconds is sent before the one at 1.0, so the reads below can tell saved
  // order from time order.
  EXPECT_EQ(program.call("api_save_transcript",
                         R"({"meetingTitle":"Standup","meetingId":"m1","authToken":"secret-e2e-token","transcripts":[)"
                         R"({"id":"a","text":"later words","timestamp":"00:05","audio_start_time":5.0,"speaker":"1"},)"
                         R"({"id":"b","text":"first words","timestamp":"00:01","audio_start_time":1.0}]})"),
            (Reply{200, R"({"meeting_id":"m1","message":"Transcript saved successfully","status":"success"})"}));
  EXPECT_EQ(program.call("api_get_meetings"), (Reply{200, R"([{"id":"m1","title":"Standup"}])"}));
  EXPECT_EQ(program.call("api_save_meeting_title", R"({"meetingId":"m1","title":"Daily"})"),
            (Reply{200, R"({"message":"Meeting title saved successfully"})"}));

  const auto meeting = program.call("api_get_meeting", R"({"meetingId":"m1"})");
  EXPECT_EQ(meeting.first, 200);
  // The full read is not sorted by time: the text at 5.0 seconds still comes before the text at
  // 1.0.
  EXPECT_LT(meeting.second.find("later words"), meeting.second.find("first words")) << meeting.second;
  EXPECT_NE(meeting.second.find(R"("title":"Daily")"), std::string::npos);
  const auto metadata = program.call("api_get_meeting_metadata", R"({"meetingId":"m1"})");
  EXPECT_EQ(metadata.first, 200);
  EXPECT_TRUE(metadata.second.starts_with(R"({"id":"m1","title":"Daily","created_at":")")) << metadata.second;
  // No folder was given when saving, and the key is left out instead of being written as null.
  EXPECT_EQ(metadata.second.find("folder_path"), std::string::npos);

  const auto page = program.call("api_get_meeting_transcripts", R"({"meetingId":"m1","limit":1,"offset":0})");
  EXPECT_EQ(page.first, 200);
  // Unlike the full read, paging goes by start time, so offset 0 gives the segment at 1.0 seconds.
  EXPECT_NE(page.second.find(R"("text":"first words")"), std::string::npos) << page.second;
  // One row from offset 0 out of two leaves one more, hence has_more is true.
  EXPECT_NE(page.second.find(R"("total_count":2,"has_more":true})"), std::string::npos) << page.second;

  // The upper-case query finds lower-case text, and the hit carries the renamed title.
  const auto hits = program.call("api_search_transcripts", R"({"query":"LATER"})");
  EXPECT_EQ(hits, (Reply{200, R"([{"id":"m1","title":"Daily","matchContext":"later words","timestamp":"00:05"}])"}));

  // The key 1 is the speaker value of segment a. The name is trimmed before it is stored, as the
  // next read shows.
  EXPECT_EQ(program.call("api_save_speaker_names", R"({"meetingId":"m1","names":{"1":" Ann "}})"),
            (Reply{200, R"({"message":"Speaker names saved"})"}));
  EXPECT_EQ(program.call("api_get_speaker_names", R"({"meetingId":"m1"})"), (Reply{200, R"({"1":"Ann"})"}));
  EXPECT_EQ(program.call("api_set_meeting_consent", R"({"meetingId":"m1","acknowledged":true})"),
            (Reply{200, R"({"message":"Consent recorded"})"}));

  EXPECT_EQ(program.call("api_delete_meeting", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"message":"Meeting deleted successfully","status":"success"})"}));
  // Deleting again is an error, not a silent success.
  EXPECT_EQ(program.call("api_delete_meeting", R"({"meetingId":"m1"})"),
            (Reply{400, R"("Meeting not found or could not be deleted: m1")"}));
  EXPECT_EQ(program.call("api_get_meeting", R"({"meetingId":"m1"})"), (Reply{400, R"("Meeting not found: m1")"}));

  // SIGTERM has to end in an orderly exit with code 0. Waiting for it first means the log check
  // below also covers shutdown.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.log().find("secret-e2e-token"), std::string::npos);
}

}  // namespace
