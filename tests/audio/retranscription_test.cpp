/*
 * Sends start requests to the retranscription command and checks that a well-formed one is logged
 * and then refused, while a malformed one is refused without a log line. After each request the
 * progress and cancel commands must show that nothing is running. All the cases go through one
 * dispatcher, but each has its own log capture, so the lines of one cannot count for the next.
 */
#include "audio/retranscription.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch_harness.h"

namespace quorvel::audio {
namespace {

using shell::testing::DispatchHarness;
using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;

constexpr const char* kRefusal = "transcription queued — the async catch-up path is not wired into this flow yet";

// Keeps only the module's Info lines, so that messages from the dispatcher or other parts do not
// disturb the exact comparison.
std::vector<std::string> retranscription_lines(log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const auto& r : sink.records())
    if (r.target == "app_lib::audio::retranscription" && r.level == log::Level::Info) lines.push_back(r.message);
  return lines;
}

TEST(RetranscriptionCommands, StartIsLoggedAndRefused) {
  struct Case {
    const char* payload;
    Reply reply;
    std::vector<std::string> lines;
  };
  // The id goes into the line untrimmed: "  meeting-1 " keeps its blanks.
  auto line = [](const char* id) {
    return std::string("stt: retranscription requested for meeting ") + id + " but the relay engine is pending";
  };
  // A null or missing optional argument is accepted, but a wrong type is not. Arguments are
  // decoded before the command logs, so the last three cases expect no lines. The line break in
  // the id is logged as a backslash and an n, which keeps an id from splitting the entry in two.
  const Case cases[] = {
      {R"({"meetingId":"meeting-1","meetingFolderPath":"/m","language":"de","model":"x","provider":"vorlis"})",
       err(kRefusal), {line("meeting-1")}},
      {R"({"meetingId":"meeting-1","meetingFolderPath":"/m","language":null})", err(kRefusal), {line("meeting-1")}},
      {R"({"meetingId":"  meeting-1 ","meetingFolderPath":""})", err(kRefusal), {line("  meeting-1 ")}},
      // One request, one line.
      {R"({"meetingId":"a\nb\u0007","meetingFolderPath":"/m"})", err(kRefusal), {line(R"(a\nb\u{7})")}},
      {R"({"meetingId":"meeting-1"})",
       err("invalid args `meetingFolderPath` for command `start_retranscription_command`: command "
           "start_retranscription_command missing required key meetingFolderPath"),
       {}},
      {R"({"meetingFolderPath":"/m"})",
       err("invalid args `meetingId` for command `start_retranscription_command`: command "
           "start_retranscription_command missing required key meetingId"),
       {}},
      {R"({"meetingId":"meeting-1","meetingFolderPath":"/m","provider":3})",
       err("invalid args `provider` for command `start_retranscription_command`: invalid type: integer `3`, "
           "expected a string"),
       {}},
  };
  DispatchHarness harness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    log::ScopedCapture capture;
    EXPECT_EQ(harness.call("start_retranscription_command", c.payload), c.reply);
    EXPECT_EQ(retranscription_lines(capture.sink()), c.lines);
    // Nothing was started.
    EXPECT_EQ(harness.call("is_retranscription_in_progress_command"), ok("false"));
    // Cancelling is an error here because the refused start left nothing behind to cancel.
    EXPECT_EQ(harness.call("cancel_retranscription_command"), err("No retranscription in progress"));
  }
}

}  // namespace
}  // namespace quorvel::audio
