// Polishing through the real program's IPC transport, with the settings row
// pointing Ollama at a fake server on 127.0.0.1.
#include <signal.h>

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "framework/app_harness.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;
namespace json = quorvel::json;

// Polishes each segment of the chat request as its text in capitals.
quorvel::testing::Reply polish_all(const RecordedRequest& request) {
  // Message 0 is the system prompt and message 1 the user prompt with the segments.
  const std::string prompt =
      json::parse(request.body)->find("messages")->as_array().at(1).find("content")->as_string();
  // The segments are the prompt's second line, as one JSON array. Line breaks inside a text are
  // escaped there, so the next newline is the end of the array.
  const auto start = prompt.find('\n') + 1;
  auto segments = json::parse(std::string_view(prompt).substr(start, prompt.find('\n', start) - start));
  json::Array items;
  for (const auto& s : segments->as_array()) {
    std::string text = s.find("text")->as_string();
    // toupper is undefined for negative values other than EOF, and plain char may be signed, so
    // the byte is widened as unsigned.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    items.emplace_back(json::Object{{"id", *s.find("id")}, {"polished", text}});
  }
  // The array goes into content as text, so it is JSON inside a JSON string, the form in which a
  // chat model answers.
  const json::Value reply = json::Object{
      {"choices", json::Array{json::Object{{"message", json::Object{{"content", json::to_text(json::Value(items))}}}}}}};
  return quorvel::testing::Reply::json(200, json::to_text(reply));
}

TEST(PolishE2e, PolishAndClearOverIpc) {
  FakeHttpServer ollama;
  ollama.route("POST", "/v1/chat/completions", polish_all);
  RunningProgram program(quorvel::framework::testing::fresh_dir("polish"), {{"QUORVEL_KEYCHAIN", "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database"), (Reply{200, "null"})) << program.log();
  // Only the status is compared. Segment b has no speaker, and the command accepts that.
  ASSERT_EQ(program.call("api_save_transcript",
                         R"({"meetingTitle":"Standup","meetingId":"m1","transcripts":[)"
                         R"({"id":"a","text":"halo team","timestamp":"00:01","audio_start_time":1.0,"speaker":"1"},)"
                         R"({"id":"b","text":"see you","timestamp":"00:05","audio_start_time":5.0}]})")
                .first,
            200);

  // The first-launch settings choose Vorlis, and this device is not paired.
  EXPECT_EQ(program.call("api_polish_transcript", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"detail":"pair this device with Vorlis to enable transcript polish",)"
                        R"("reason":"not_paired","status":"unavailable"})"}));

  {
    // The row is changed straight in the program's database file while the program runs, and the
    // next command already uses it. The braces end the connection's scope before that command.
    auto conn = quorvel::database::Connection::open((program.data_dir() / "meeting_minutes.sqlite").string(), {});
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE((*conn)->execute("UPDATE settings SET provider = 'ollama', model = 'llama3', ollamaEndpoint = ?",
                                 ollama.url()));
  }
  EXPECT_EQ(program.call("api_polish_transcript", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"count":2,"polished":true})"}))
      << program.log();
  // Both segments fit in one batch, so there is one request.
  EXPECT_EQ(ollama.requests().size(), 1u);
  const auto meeting = program.call("api_get_meeting", R"({"meetingId":"m1"})");
  EXPECT_NE(meeting.second.find("HALO TEAM"), std::string::npos) << meeting.second;

  // An obstacle is still a 200, with unavailable and a reason in the body, whereas the blank id
  // below is refused with 400.
  EXPECT_EQ(program.call("api_polish_transcript", R"({"meetingId":"nothing"})"),
            (Reply{200, R"({"detail":"this meeting has no transcript segments","reason":"empty_transcript",)"
                        R"("status":"unavailable"})"}));
  EXPECT_EQ(program.call("api_clear_polished", R"({"meetingId":"m1"})"),
            (Reply{200, R"({"cleared":true,"count":2})"}));
  EXPECT_EQ(program.call("api_clear_polished", R"({"meetingId":" "})"),
            (Reply{400, R"("meeting_id cannot be empty")"}));

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
