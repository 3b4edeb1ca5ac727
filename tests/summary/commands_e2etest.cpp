// The summary language and summary save commands of the real program: the
// meeting folder's "metadata.json" byte for byte, and the stored summary.
#include <signal.h>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/pool.h"
#include "framework/app_harness.h"
#include "support/file_bytes.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

// Uses three meeting ids: m1 has a folder, m2 has none and m9 is never created. Replies are
// checked while the program runs, and the stored row only after it has exited.
TEST(SummaryCommandsE2E, LanguageInMetadataAndTheSavedSummary) {
  const fs::path home = quorvel::framework::testing::fresh_dir("summary-commands-e2e");
  const fs::path folder = home / "Weekly_2026-12-15_10-00";
  fs::create_directories(folder);
  // As the recording saver leaves it: declaration order.
  std::ofstream(folder / "metadata.json") << "{\n  \"version\": \"1.0\",\n  \"meeting_name\": \"Weekly\",\n"
                                             "  \"duration_seconds\": 12.5,\n  \"sample_rate\": 48000,\n"
                                             "  \"status\": \"completed\"\n}";
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  // Encoding the path as a JSON value adds the quotes and escapes, so it can be pasted into the
  // request as it is.
  const std::string folder_json = quorvel::json::to_text(quorvel::json::Value(folder.string()));
  ASSERT_EQ(program.call("api_save_transcript", R"({"meetingTitle":"Weekly","meetingId":"m1","folderPath":)" +
                                                    folder_json + R"(,"transcripts":[]})")
                .first,
            200)
      << program.log();
  // folderPath is left out, which makes m2 the meeting without a place for metadata.
  ASSERT_EQ(program.call("api_save_transcript", R"({"meetingTitle":"No folder","meetingId":"m2","transcripts":[]})")
                .first,
            200);

  // The file exists but has no summary_language yet. The storage field already says metadata,
  // because it depends on the folder and not on whether a language is set.
  EXPECT_EQ(program.call("api_get_meeting_summary_language", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"language":null,"storage":"metadata"})"}));
  // The reply carries the normalised code, not the one sent: pt_BR is reduced to pt.
  EXPECT_EQ(program.call("api_save_meeting_summary_language", R"({"meetingId":"m1","summaryLanguage":"pt_BR"})"),
            (Reply{200, R"({"language":"pt","storage":"metadata"})"}));
  // Saving rewrites the whole file with sorted keys, so version moves from first to last. The
  // other fields keep their values, 12.5 included, the two-space indent stays, and there is no
  // newline at the end.
  EXPECT_EQ(read_bytes(folder / "metadata.json"),
            "{\n  \"duration_seconds\": 12.5,\n  \"meeting_name\": \"Weekly\",\n  \"sample_rate\": 48000,\n"
            "  \"status\": \"completed\",\n  \"summary_language\": \"pt\",\n  \"version\": \"1.0\"\n}");
  EXPECT_EQ(program.call("api_get_meeting_summary_language", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"language":"pt","storage":"metadata"})"}));
  EXPECT_EQ(program.call("api_save_meeting_summary_language", R"({"meetingId":"m1","summaryLanguage":"xx"})"),
            (Reply{400, R"("Unsupported summary language: xx")"}));
  // A supported language is still answered with null for a meeting without a folder: nothing was
  // stored, and local_fallback tells the caller to keep the choice itself.
  EXPECT_EQ(program.call("api_save_meeting_summary_language", R"({"meetingId":"m2","summaryLanguage":"fr"})"),
            (Reply{200, R"({"language":null,"storage":"local_fallback"})"}));
  EXPECT_EQ(program.call("api_get_meeting_summary_language", R"({"meetingId":"m9"})"),
            (Reply{400, R"("Meeting not found: m9")"}));

  // The cache is sent with source before markdown on purpose; the stored text checked at the end
  // has them the other way round.
  EXPECT_EQ(program.call("api_save_meeting_summary",
                         R"({"meetingId":"m1","summary":{"markdown":"Body","english_cache":{"source":{},"markdown":"E"}}})"),
            (Reply{200, R"({"message":"Meeting summary saved successfully"})"}));
  // The save refuses an unknown meeting, whereas the summary query on the next line answers it
  // with an idle status.
  EXPECT_EQ(program.call("api_save_meeting_summary", R"({"meetingId":"m9","summary":{}})"),
            (Reply{400, R"("Meeting not found or can't convert the json")"}));
  // Position 1 is right after the opening brace, so status must be the first key of the reply.
  EXPECT_EQ(program.call("api_get_summary", R"({"meetingId":"m9"})").second.find(R"("status":"idle")"), 1u);
  // A summary typed for a meeting that never had a summary job is kept and read back.
  EXPECT_EQ(program.call("api_get_summary", R"({"meetingId":"m2"})"),
            (Reply{200, R"({"status":"idle","meetingName":"No folder","meeting_id":"m2","start":null,"end":null,)"
                        R"("data":null,"error":null})"}));
  EXPECT_EQ(program.call("api_save_meeting_summary", R"({"meetingId":"m2","summary":{"markdown":"Typed"}})"),
            (Reply{200, R"({"message":"Meeting summary saved successfully"})"}));
  // Saving alone turns idle into completed. start and end stay null because no summary job ran for
  // this meeting.
  EXPECT_EQ(program.call("api_get_summary", R"({"meetingId":"m2"})"),
            (Reply{200, R"({"status":"completed","meetingName":"No folder","meeting_id":"m2","start":null,"end":null,)"
                        R"("data":{"markdown":"Typed"},"error":null})"}));

  // The program is stopped before its database is opened from here, so the row read below is what
  // it left on disk, with no other process still writing.
  kill(program.pid(), SIGTERM);
  ASSERT_EQ(program.wait_exit(), 0);
  auto pool = quorvel::database::Pool::open((program.data_dir() / quorvel::database::kDatabaseFileName).string());
  ASSERT_TRUE(pool.has_value());
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  auto stored = (*conn)->query_one<std::string>("SELECT result FROM summary_processes WHERE meeting_id = 'm1'");
  ASSERT_TRUE(stored.has_value());
  // Sorting reaches nested objects too: markdown now precedes source inside english_cache.
  EXPECT_EQ(*stored, R"({"english_cache":{"markdown":"E","source":{}},"markdown":"Body"})");
  const std::string log = program.log();
  EXPECT_NE(log.find("api_save_meeting_summary (native) called for meeting_id: m1"), std::string::npos);
}

}  // namespace
