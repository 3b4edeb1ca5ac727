// The real program links SQLite, RE2, libsodium and spdlog in, maps ICU only
// when a text beyond ASCII is first folded or classified, and CLD2 when a
// language is first detected: start-up, its first answers and a first
// launch's database go without either.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/process_maps.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::maps_library;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

TEST(StartUpLibrariesProgram, IcuAndCld2AreLoadedByTheirFirstUse) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("start-up-libraries-e2e"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  for (const char* library : {"libicuuc.so.", "libicudata.so.", "libcld2.so.", "libsqlite3.so.", "libre2.so.",
                              "libsodium.so.", "libspdlog.so."})
    EXPECT_FALSE(maps_library(program.pid(), library)) << library;

  ASSERT_EQ(program.call("initialize_fresh_database"), (Reply{200, "null"})) << program.log();
  ASSERT_EQ(program.call("api_save_transcript",
                         R"({"meetingTitle":"Réunion","meetingId":"m1","transcripts":[)"
                         R"({"id":"a","text":"plain words","timestamp":"00:01","audio_start_time":1.0},)"
                         R"({"id":"b","text":"reden über Straßen","timestamp":"00:05","audio_start_time":5.0}]})")
                .first,
            200)
      << program.log();
  EXPECT_EQ(program.call("api_search_transcripts", R"({"query":"WORDS"})"),
            (Reply{200, R"([{"id":"m1","title":"Réunion","matchContext":"plain words","timestamp":"00:01"}])"}));
  EXPECT_FALSE(maps_library(program.pid(), "libicuuc.so."));

  // The query is folded with ICU's full mapping, then each transcript's text.
  EXPECT_EQ(program.call("api_search_transcripts", R"({"query":"ÜBER"})"),
            (Reply{200, R"([{"id":"m1","title":"Réunion","matchContext":"reden über Straßen","timestamp":"00:05"}])"}));
  EXPECT_TRUE(maps_library(program.pid(), "libicuuc.so."));

  EXPECT_FALSE(maps_library(program.pid(), "libcld2.so."));
  EXPECT_EQ(program.call("api_detect_transcript_summary_language",
                         R"({"transcriptTexts":["Das ist ein ganz gewöhnlicher deutscher Satz über das Wetter von morgen."]})"),
            (Reply{200, R"({"language":"de","reason":"detected"})"}));
  EXPECT_TRUE(maps_library(program.pid(), "libcld2.so."));
}

}  // namespace
