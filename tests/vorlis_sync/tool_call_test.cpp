/*
 * Checks how a tool call is sent to a Vorlis server and how the reply becomes a result or an
 * error, using servers run by the tests themselves. Arguments travel as JSON under "args" with the
 * credential in a header, and the value comes back from "result". One server type offers parsed
 * requests for checking single fields, the other the raw bytes for checking the entire request.
 * The last test covers the relay health, which is shared by the whole process and so is put back
 * afterwards.
 */
#include "base/format.h"
#include "vorlis_sync/tool_call.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fake_http_server.h"
#include "vorlis_sync/tombstones_tool.h"

namespace quorvel::vorlis_sync {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawReply;
using HttpReply = quorvel::testing::Reply;
using stt_engine::RelayConfig;
using stt_engine::RelayHealth;
using quorvel::vorlis_sync::testing::kTombstonesToolPath;

// A distinctive value, so that finding it in any outcome text means the credential leaked into a
// message.
constexpr const char* kSentinel = "vdvt_SENTINEL_9f3a";

// The outcome as one text: the result's JSON, or the error's display text.
std::string outcome(const Result<json::Value, VorlisToolError>& r) {
  // The prefix keeps a result apart from an error, so one string comparison covers both.
  return r ? "ok " + json::to_text(*r) : "err " + r.error().display();
}

// Only status 200 yields a result; 201 and 204 are errors. The status is judged before the body: a
// 401 carrying a result is still a rejected credential, and a 500 with a body that is not JSON
// reports the status. With 200, any valid JSON without a "result" member gives null, even an
// array.
TEST(ToolCallTest, RepliesMapToResultsAndErrors) {
  struct Case {
    HttpReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {HttpReply::json(200, R"({"result":{"tombstones":[]},"extra":1})"), R"(ok {"tombstones":[]})"},
      {HttpReply::json(200, "{}"), "ok null"},
      {HttpReply::json(200, "[]"), "ok null"},
      {HttpReply::json(200, R"({"result":null})"), "ok null"},
      {HttpReply::text(200, "<html>oops</html>"), "err bad response from Vorlis: "},
      {HttpReply::json(201, R"({"result":1})"), "err Vorlis answered HTTP 201"},
      {HttpReply::json(204, ""), "err Vorlis answered HTTP 204"},
      {HttpReply{.status = 301, .headers = {{"Location", "https://example.com/x"}}}, "err Vorlis answered HTTP 301"},
      {HttpReply::json(401, R"({"result":1})"), "err device credential rejected (401)"},
      {HttpReply::json(403, ""), "err tool not allowed for this device (403)"},
      {HttpReply::json(500, "not json"), "err Vorlis answered HTTP 500"},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the request count below at one.
    FakeHttpServer server;
    server.route("POST", kTombstonesToolPath, c.reply);
    auto result = call_vorlis_tool(RelayConfig{server.url(), kSentinel}, "list_meeting_tombstones",
                                   json::Object{{"limit", 500}});
    const std::string text = outcome(result);
    SCOPED_TRACE(c.expected);
    // Compared by prefix because the message for an unreadable body goes on with further detail.
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
    EXPECT_EQ(text.find(kSentinel), std::string::npos);
    ASSERT_EQ(server.requests().size(), 1u);  // a 301 is not followed
    EXPECT_EQ(server.requests()[0].header("x-vorlis-key"), kSentinel);
    EXPECT_EQ(server.requests()[0].body, R"({"args":{"limit":500}})");
  }
}

// The same time limit gives two different errors, depending on whether the response head arrived
// before it ran out.
TEST(ToolCallTest, AHangBeforeTheHeadIsUnreachableAndAStallAfterItABadResponse) {
  FakeHttpServer server;
  server.route("POST", "/api/tools/hang", HttpReply{.hang = true});
  // Sends the 200 head and the start of a JSON body, then goes silent without closing.
  server.route("POST", "/api/tools/stall",
               HttpReply{.status = 200, .chunks = {{0ms, R"({"resu)"}}, .end = HttpReply::End::Stall});
  const RelayConfig config{server.url(), kSentinel};
  // Both calls run until this limit, so the test takes about six seconds.
  const ToolCallOptions fast{.timeout = 3s};
  const std::string hung = outcome(call_vorlis_tool(config, "hang", nullptr, fast));
  // Both name the bound that ended them.
  EXPECT_TRUE(hung.starts_with("err Vorlis unreachable: no complete reply within the 3 seconds limit (")) << hung;
  const std::string stalled = outcome(call_vorlis_tool(config, "stall", nullptr, fast));
  EXPECT_TRUE(stalled.starts_with("err bad response from Vorlis: no complete reply within the 3 seconds limit ("))
      << stalled;
}

// Compares the full request, so an extra header added by the HTTP client, such as a user agent,
// would fail here.
TEST(ToolCallTest, SendsExactlyThePostWithItsTwoHeadersAndTheArgs) {
  // The length must match the body: {"result":7} is 12 bytes.
  RawHttpServer server(RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"result\":7}"});
  auto result = call_vorlis_tool(RelayConfig{server.url(), "vdvt_abc"}, "upload_meeting_artifact", nullptr);
  EXPECT_EQ(outcome(result), "ok 7");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string bytes = server.requests()[0];
  const std::string body = R"({"args":null})";
  // Stops the test on a mismatch, since the next step cuts the head off by the length of this
  // body.
  ASSERT_TRUE(bytes.ends_with("\r\n\r\n" + body)) << bytes;
  std::vector<std::string> lines;
  // The 4 is the blank line's "\r\n\r\n"; leaving it in would add empty entries to the list of
  // lines.
  std::string head = bytes.substr(0, bytes.size() - body.size() - 4);
  // The last line has no line break after it, so find() returns npos; substr() then takes the rest
  // and the loop ends.
  for (size_t start = 0;;) {
    size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /api/tools/upload_meeting_artifact HTTP/1.1");
  std::vector<std::string> headers(lines.begin() + 1, lines.end());
  // Header order is not part of the check. The expected list is in byte order, with capitals
  // before the lower-case x. Its Content-Length of 13 is the size of {"args":null}.
  std::sort(headers.begin(), headers.end());
  const std::string host = server.url().substr(std::string("http://").size());
  EXPECT_EQ(headers, (std::vector<std::string>{"Content-Length: 13", "Content-Type: application/json",
                                               "Host: " + host, "x-vorlis-key: vdvt_abc"}));
}

// An unsuitable address or credential is reported as "unreachable" without any request going out.
// A line break inside the credential would otherwise start a header line of its own.
TEST(ToolCallTest, RefusesUnsafeBasesAndCredentialsBeforeSending) {
  FakeHttpServer server;
  server.route("POST", kTombstonesToolPath, HttpReply::json(200, "{}"));
  struct Case {
    std::string base;
    std::string credential;
    std::string expected;
  };
  const std::string port = std::to_string(server.port());
  // The last two cases name the running server's address or port, so a request that did go out
  // could show up in its list.
  const std::vector<Case> cases = {
      {"http://example.com", kSentinel, "err Vorlis unreachable: the Vorlis server address must use https"},
      {"ftp://127.0.0.1:" + port, kSentinel, "err Vorlis unreachable: the Vorlis server address must use https"},
      {server.url(), quorvel::format("{}\r\nx-evil: 1", kSentinel), "err Vorlis unreachable: "},
  };
  for (const Case& c : cases) {
    const std::string text = outcome(call_vorlis_tool(RelayConfig{c.base, c.credential}, "list_meeting_tombstones",
                                                      json::Object{}));
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
    EXPECT_EQ(text.find(kSentinel), std::string::npos);
  }
  // Must come before the permitted call below, which adds a request.
  EXPECT_TRUE(server.requests().empty());
  // Plain http to this machine is allowed.
  EXPECT_EQ(outcome(call_vorlis_tool(RelayConfig{server.url(), kSentinel}, "list_meeting_tombstones", json::Object{})),
            "ok null");
}

// A device token is recognised by the exact prefix "vdvt_": the underscore is required, nothing
// has to follow it, and case matters. Other credentials leave the health as it was.
TEST(ToolCallTest, MarkDeviceUnauthorizedOnlyForDeviceTokens) {
  struct Case {
    std::string credential;
    RelayHealth after;
  };
  for (const Case& c : std::vector<Case>{{"vdvt_abc", RelayHealth::device_unauthorized},
                                         {"vdvt_", RelayHealth::device_unauthorized},
                                         {"vdvt", RelayHealth::ready},
                                         {"sk-12345", RelayHealth::ready},
                                         {"VDVT_abc", RelayHealth::ready}}) {
    // Set again for each case, or the "unauthorized" left by an earlier one would carry over.
    stt_engine::set_relay_health(RelayHealth::ready);
    mark_device_unauthorized(RelayConfig{"https://v.example", c.credential});
    EXPECT_EQ(stt_engine::relay_health(), c.after) << c.credential;
  }
  // Later tests in the same process would otherwise see whatever the last case left.
  stt_engine::set_relay_health(RelayHealth::ready);
}

}  // namespace
}  // namespace quorvel::vorlis_sync
