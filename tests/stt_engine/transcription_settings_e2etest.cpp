// The transcription languages and the session context through the real
// program's IPC transport, as tools/ipc calls them.
#include <signal.h>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

// Walks one program instance through its states in order: defaults, a refused change, an accepted
// change, then the session context. Later checks rely on what earlier calls left on disk.
TEST(TranscriptionSettingsProgram, LanguagesAndSessionContext) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("stt-settings-e2e"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::string file = "transcription-preferences.json";

  // The data directory is fresh, so these are the defaults used before any choice is stored.
  EXPECT_EQ(program.call("get_stt_language_preferences"), (Reply{200, R"({"languageHints":["en","bn"]})"}));
  // The refusal quotes the value trimmed but in its own case: " EN-us " is reported as EN-us.
  EXPECT_EQ(program.call("set_stt_language_preferences", R"({"languageHints":[" EN-us "]})"),
            (Reply{400, R"("Unsupported transcription language: EN-us")"}));
  // Neither reading the defaults nor the refused call may leave stored preferences behind.
  EXPECT_EQ(program.data_file(file), "");
  // Entries are trimmed, lowercased and deduplicated in order of first appearance, so " DE ",
  // "fr", "de" ends as de, fr.
  EXPECT_EQ(program.call("set_stt_language_preferences", R"({"languageHints":[" DE ","fr","de"]})"),
            (Reply{200, R"({"languageHints":["de","fr"]})"}));
  EXPECT_EQ(program.data_file(file), R"({"languagePreferences":{"languageHints":["de","fr"]}})");
  EXPECT_EQ(program.call("get_stt_language_preferences"), (Reply{200, R"({"languageHints":["de","fr"]})"}));

  EXPECT_EQ(program.call("stt_set_session_context", R"({"contextTerms":[" Acme ","ACME"],"clientMeetingId":" c1 "})"),
            (Reply{200, "null"}));
  // Only the field's name is looked for, because the rest of the message is not fixed here.
  auto missing = program.call("stt_set_session_context", R"({"contextTerms":["Acme"]})");
  EXPECT_EQ(missing.first, 400);
  EXPECT_NE(missing.second.find("clientMeetingId"), std::string::npos) << missing.second;

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
