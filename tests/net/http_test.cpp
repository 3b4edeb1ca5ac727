/*
 * Exercises the HTTP client over local sockets, with servers that delay, stall, drop or record
 * what they receive. `fetch` returns a whole reply; `send` returns once the head is in and leaves
 * the body to later reads. The limits differ in reach: the timeout covers the whole exchange, a
 * stall limit covers one read, and the token given to `send` covers only the wait for the head.
 * Tests of these limits set them far apart, so that the error kind or the time taken shows which
 * one ended the call. The remaining tests cover line splitting, size bounds, masking of
 * credentials, redirects and the exact request bytes.
 */
#include "net/http.h"

#include <thread>

#include <gtest/gtest.h>

#include "net/status.h"
#include "support/fake_http_server.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FullListener;
using quorvel::testing::Chunk;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawReply;
using quorvel::testing::Reply;

// Uses the steady clock, so a change of the system time cannot distort the result. The callable's
// own result is dropped; callers pass it out through a capture.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(HttpClientTest, FetchSendsMethodHeadersAndBodyAndReadsTheReply) {
  FakeHttpServer server;
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.headers = {{"X-Extra", "yes"}};
  server.route("DELETE", "/api/delete", reply);

  auto result = fetch({.method = "DELETE",
                       .url = server.url("/api/delete"),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"name":"m"})",
                       .timeout = 5s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->head.status, 201);
  EXPECT_EQ(result->head.reason, "Created");
  // Sent as "X-Extra" and looked up in lower case: header names match whatever their case.
  EXPECT_EQ(find_header(result->head.headers, "x-extra"), "yes");
  EXPECT_EQ(result->head.content_length, 11u);
  EXPECT_EQ(result->body, R"({"ok":true})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, R"({"name":"m"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

// Maps each way a request can fail to its error kind. What matters is how far the exchange got: a
// connection lost before the head is Other, one lost inside the body is Body.
TEST(HttpClientTest, ErrorClasses) {
  FakeHttpServer server;
  Reply hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  Reply broken;
  broken.chunks = {{0ms, "part"}};
  // Announces 100 bytes but sends 4 before dropping the connection, so the client can tell that
  // the body is incomplete.
  broken.length = 100;
  broken.end = Reply::End::Drop;
  server.route("GET", "/broken", broken);
  RawHttpServer dropper(RawReply{.drop = true});
  // Connections to this listener do not complete, so the 300 ms connect limit ends the attempt.
  // That counts as Timeout, while a refused port counts as Connect.
  FullListener full;
  // The https case meets plain HTTP bytes in the middle of its TLS handshake, which is reported as
  // a failure to connect.
  RawHttpServer plain(RawReply{.bytes = "HTTP/1.1 400 Bad Request\r\n\r\n", .at_once = true});

  // The two limits come last and have defaults, so only the cases about time need to name them.
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    std::chrono::milliseconds timeout = 10s;
    std::chrono::milliseconds connect = 5s;
  };
  std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", ErrorKind::Connect},
      {"silent server", server.url("/hang"), ErrorKind::Timeout, 1s},
      {"connection never completes", "http://127.0.0.1:" + std::to_string(full.port()) + "/", ErrorKind::Timeout,
       10s, 300ms},
      {"TLS with a server that speaks none", "https://127.0.0.1:" + std::to_string(plain.port()) + "/",
       ErrorKind::Connect},
      {"no scheme or host", "", ErrorKind::InvalidRequest},
      {"dropped before the head", dropper.url("/"), ErrorKind::Other},
      {"dropped inside the body", server.url("/broken"), ErrorKind::Body},
  };
  for (const auto& c : cases) {
    auto result = fetch({.url = c.url, .timeout = c.timeout, .connect_timeout = c.connect});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
  }
}

TEST(HttpClientTest, TotalTimeLimitCoversTheBody) {
  FakeHttpServer server;
  Reply slow;
  // The limit leaves a loaded machine time for the head; the body's second
  // chunk comes well after it.
  slow.chunks = {{0ms, "a"}, {8000ms, "b"}};
  server.route("GET", "/slow", slow);

  // The head arrives within the limit, so `send` succeeds. The clock keeps running, and read_all
  // fails at about three seconds, well before the second chunk at eight.
  auto response = send({.url = server.url("/slow"), .timeout = 3000ms});
  ASSERT_TRUE(response) << response.error().message;
  auto body = response->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::Timeout);
}

TEST(HttpClientTest, CancellationBeforeTheHeadEndsTheWait) {
  FakeHttpServer server;
  Reply hang;
  hang.hang = true;
  server.route("POST", "/chat", hang);

  std::stop_source stop;
  // Waits until the server has seen the request, so the stop lands during the wait for the head
  // and not before sending. Being declared after `server` and `stop`, the thread is joined before
  // either is destroyed.
  std::jthread canceller([&] {
    server.wait_for_requests(1, 5s);
    stop.request_stop();
  });
  // Starts out as an error only so that the lambda has an existing object to assign to.
  HttpResult<Response> result = tl::unexpected(Error{});
  auto took = timed([&] { result = send({.method = "POST", .url = server.url("/chat"), .timeout = 30s}, stop.get_token()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  // Far below the 30 s timeout, so it was the cancellation that ended the wait.
  EXPECT_LT(took, 5s);

  // A token that has fired already sends nothing.
  FakeHttpServer untouched;
  auto refused = send({.url = untouched.url("/")}, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(untouched.requests().empty());
}

TEST(HttpClientTest, CancellationAfterTheHeadOnlyStopsReadsThatWatchIt) {
  FakeHttpServer server;
  Reply slow;
  slow.chunks = {{0ms, "one "}, {300ms, "two"}};
  server.route("GET", "/slow", slow);
  Reply stalled;
  stalled.chunks = {{0ms, "x"}};
  stalled.end = Reply::End::Stall;
  server.route("GET", "/stalled", stalled);

  // The token given to send is not watched once the head is in.
  std::stop_source stop;
  auto response = send({.url = server.url("/slow"), .timeout = 5s}, stop.get_token());
  ASSERT_TRUE(response);
  // Fires while "two" is still 300 ms away; the read below must return both chunks all the same.
  stop.request_stop();
  auto body = response->read_all();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "one two");

  // A read given a token ends when it fires.
  std::stop_source read_stop;
  auto stalled_response = send({.url = server.url("/stalled"), .timeout = 30s});
  ASSERT_TRUE(stalled_response);
  // The pause gives read_all time to be waiting on the stalled body when the token fires.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    read_stop.request_stop();
  });
  auto rest = stalled_response->read_all({.stop = read_stop.get_token()});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, ErrorKind::Cancelled);
}

TEST(HttpClientTest, StallAfterTheHeadIsDetectedPerRead) {
  FakeHttpServer server;
  Reply stalled;
  // The 50 ms gap is within the 300 ms stall limit, and each read starts that limit anew. Only the
  // silence after "second" exceeds it.
  stalled.chunks = {{0ms, "first"}, {50ms, "second"}};
  stalled.end = Reply::End::Stall;
  server.route("GET", "/stall", stalled);

  auto response = send({.url = server.url("/stall"), .timeout = 30s});
  ASSERT_TRUE(response);
  std::string got;
  // Declared outside the loop because its last value is checked afterwards. The loop ends on an
  // error or on an empty optional, which marks the end of the body; here it has to be the error.
  HttpResult<std::optional<std::string>> chunk;
  while ((chunk = response->read_chunk({.stall = 300ms})) && *chunk) got += **chunk;
  EXPECT_EQ(got, "firstsecond");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, ErrorKind::Stalled);
}

TEST(HttpClientTest, RefusedReplyIsAnsweredWithoutReadingItsBody) {
  FakeHttpServer server;
  Reply refused;
  refused.status = 500;
  refused.chunks = {{0ms, "never read"}};
  refused.end = Reply::End::Stall;
  server.route("POST", "/tool", refused);

  // The response is destroyed inside the timed lambda, so neither returning the head nor dropping
  // the unread, stalled body may wait for the server.
  auto took = timed([&] {
    auto response = send({.method = "POST", .url = server.url("/tool"), .timeout = 30s});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 500);
  });
  EXPECT_LT(took, 5s);
}

TEST(HttpClientTest, ChunkedProgressStreamSplitMidLine) {
  FakeHttpServer server;
  Reply pull;
  pull.content_type = "application/x-ndjson";
  // The cuts fall inside a number and before a line feed: "25" and "0" must join to 250, and the
  // third chunk opens with a line feed that ends an empty line.
  pull.chunks = {{0ms, "{\"status\":\"pulling\"}\n{\"completed\":25"},
                 {30ms, "0,\"total\":1000}\r\n"},
                 {30ms, "\n{\"tail\":"}};
  server.route("POST", "/api/pull", pull);

  auto response = send({.method = "POST", .url = server.url("/api/pull"), .body = "{}", .timeout = 5s});
  ASSERT_TRUE(response);
  LineSplitter splitter;
  std::vector<std::string> lines;
  while (true) {
    auto chunk = response->read_chunk({.stall = 2s});
    ASSERT_TRUE(chunk) << chunk.error().message;
    // An empty optional is the regular end of the body, as opposed to the error checked just
    // above.
    if (!*chunk) break;
    auto fed = splitter.feed(**chunk);
    ASSERT_TRUE(fed) << fed.error();
    for (auto& line : *fed) lines.push_back(line);
  }
  // Only the line feed ends a line, so the carriage return stays on the second one, and the lone
  // line feed gives an empty third.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"pulling\"}", "{\"completed\":250,\"total\":1000}\r", ""}));
  // The text after the last line feed is not handed out as a line; a caller that wants it must ask
  // for it.
  EXPECT_EQ(splitter.pending(), "{\"tail\":");
}

TEST(LineSplitterTest, AnUnfinishedLineIsCappedAndLinesUpToTheCapPass) {
  LineSplitter splitter(8);
  // Exactly the cap, arriving in pieces, then a line feed.
  ASSERT_TRUE(splitter.feed("1234"));
  // Four bytes and four more make exactly 8, which passes, as the line feed is not counted. The
  // count then starts again with "ab".
  auto fed = splitter.feed("5678\nab");
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(*fed, std::vector<std::string>{"12345678"});
  EXPECT_EQ(splitter.pending(), "ab");
  // A line that never ends fails once it passes the cap, not at its end.
  ASSERT_TRUE(splitter.feed("cdef"));
  // "ab", "cdef" and "ghi" make 9 bytes with no line feed yet. Failing now keeps a peer from
  // growing the buffer without end.
  auto over = splitter.feed("ghi");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "a line is longer than the 8 byte limit");
  // A finished line longer than the cap fails too.
  EXPECT_FALSE(LineSplitter(3).feed("abcd\n"));
}

// The bound is inclusive: 3000 bytes pass a limit of 3000 and fail one of 2999. A reply that is
// too large is an error, not a shortened body.
TEST(HttpClientTest, ReplyBodyBound) {
  FakeHttpServer server;
  const std::string body(3000, 'x');
  server.route("GET", "/declared", Reply::text(200, body));
  // No length is set on this reply, so the bound has to be kept while reading: the first 1500
  // bytes fit, and the second chunk goes over 2999.
  Reply streamed;
  streamed.chunks = {{0ms, body.substr(0, 1500)}, {10ms, body.substr(1500)}};
  server.route("GET", "/streamed", streamed);
  struct Case {
    const char* path;
    std::optional<std::uint64_t> max_body;
    bool whole;
  };
  for (const Case& c : {Case{"/declared", 2999, false}, Case{"/streamed", 2999, false},
                        Case{"/declared", 3000, true}, Case{"/streamed", 3000, true},
                        Case{"/streamed", std::nullopt, true}}) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.max_body ? std::to_string(*c.max_body) : "unbounded"));
    auto reply = fetch({.url = server.url(c.path), .timeout = 5s, .max_body = c.max_body});
    if (c.whole) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->body, body);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(reply.error().message, "the reply is larger than the 2999 byte limit");
    }
  }
}

// The server answers with every request header written into the body, as a
// debugging proxy or a careless provider might.
Reply echo_headers(int status, const testing::RecordedRequest& request, std::size_t padding = 0) {
  // The dots go in front to push the echoed headers to a chosen distance from the start, near or
  // beyond the cut of an excerpt.
  std::string body(padding, '.');
  for (const auto& [name, value] : request.headers) body += name + "=" + value + ";";
  return Reply::text(status, body + request.body);
}

// A peer may echo what it was sent, so the client masks the credentials in replies before the
// caller can log or show them.
TEST(HttpClientTest, CredentialsOfTheRequestAreMaskedOutOfWhatThePeerSends) {
  FakeHttpServer server;
  server.route("POST", "/echo", [](const testing::RecordedRequest& r) { return echo_headers(200, r); });
  server.route("POST", "/refuse", [](const testing::RecordedRequest& r) { return echo_headers(401, r, 5000); });
  // The credential straddles the excerpt's cut.
  server.route("POST", "/cut", [](const testing::RecordedRequest& r) { return echo_headers(500, r, 980); });
  // The two credential headers are masked without being listed. The client cannot recognise one
  // inside the body, so that one is named in `secrets`. Content-Type is an ordinary header and
  // must come through unchanged.
  const Request base{.method = "POST",
                     .headers = {{"Authorization", "Bearer sk-SENTINEL-bearer"},
                                 {"x-api-key", "SENTINEL-xkey"},
                                 {"Content-Type", "text/plain"}},
                     .body = "token=SENTINEL-body",
                     .timeout = 5s,
                     .secrets = {"SENTINEL-body"}};

  Request echo = base;
  echo.url = server.url("/echo");
  auto reply = fetch(echo);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.find("SENTINEL"), std::string::npos) << reply->body;
  // The whole header value is replaced, the word "Bearer" included.
  EXPECT_NE(reply->body.find("Authorization=***;"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("x-api-key=***;"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("Content-Type=text/plain;"), std::string::npos) << reply->body;

  for (const char* path : {"/refuse", "/cut"}) {
    SCOPED_TRACE(path);
    Request refused = base;
    refused.url = server.url(path);
    auto sent = send(refused);
    ASSERT_TRUE(sent) << sent.error().message;
    // Masking has to come before the cut to 1000 bytes. The other way round, a credential cut in
    // two would no longer match, and its first part would stay readable.
    auto text = sent->read_error_text({}, 1000);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->find("SENTINEL"), std::string::npos) << *text;
    EXPECT_EQ(text->find("SENT"), std::string::npos) << *text;  // nor a piece of one
    // The limit applies to the peer's text; the ellipsis comes on top with its three bytes, so
    // 1003 is the most there can be.
    EXPECT_LE(text->size(), 1000u + std::string_view("\u2026").size());
    EXPECT_TRUE(text->ends_with("\u2026"));
  }
}

TEST(PeerExcerptTest, CutsOnACharacterBoundary) {
  EXPECT_EQ(peer_excerpt("short", 10), "short");
  // The ellipsis is added only when something was cut off; the text above fits and stays as it is.
  EXPECT_EQ(peer_excerpt("abcdef", 3), "abc\u2026");
  // "é" is two bytes; a cut inside it backs off to before it.
  EXPECT_EQ(peer_excerpt("ab\u00e9cd", 3), "ab\u2026");
  // "abc" is listed as a secret but stays: a value that short would also match inside ordinary
  // words.
  EXPECT_EQ(mask_secrets("key=abcd1234 k=abc", {"abcd1234", "abc"}), "key=*** k=abc");
}

TEST(HttpClientTest, LargeBodyArrivesWhole) {
  FakeHttpServer server;
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with buffers sized by powers of
  // two, so a lost, doubled or swapped block would show. It also puts zero bytes in the body.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  server.route("GET", "/big", Reply::text(200, big));
  auto reply = fetch({.url = server.url("/big"), .timeout = 20s});
  ASSERT_TRUE(reply) << reply.error().message;
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MiB.
  EXPECT_TRUE(reply->body == big);
}

TEST(HttpClientTest, RedirectsAreAnsweredUnlessAllowedAndThenOnlyToHttps) {
  FakeHttpServer server;
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", server.url("/target")}};
  server.route("GET", "/moved", moved);
  server.route("GET", "/target", Reply::text(200, "followed"));

  // Without max_redirects a 302 is an ordinary reply, handed to the caller to judge.
  auto answered = fetch({.url = server.url("/moved"), .timeout = 5s});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->head.status, 302);

  // Redirects are allowed here, but the target is plain http, so the call fails and does not
  // return the 302.
  auto refused = fetch({.url = server.url("/moved"), .timeout = 5s, .max_redirects = 5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_NE(refused.error().message.find("redirect"), std::string::npos) << refused.error().message;
  // The target has a working route, so this shows that the client gave up before contacting it.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/target");
}

TEST(HttpClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Tabs and bytes above 0x7F are allowed; line breaks, NUL and DEL are not. The NUL case passes
  // its length because a plain literal would end at the NUL and test just "a".
  std::vector<Case> cases = {{"Bearer abc", true},  {"tab\tinside", true}, {"caf\xc3\xa9", true},
                             {"", true},            {"a\nb", false},       {"a\rb", false},
                             {std::string("a\0b", 3), false},             {"del\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_header_value(c.value), c.valid) << c.value;
  EXPECT_FALSE(valid_header_name("Bad Name"));
  EXPECT_FALSE(valid_header_name(""));
  EXPECT_TRUE(valid_header_name("x-vorlis-key"));

  RawHttpServer server(RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto result = fetch({.url = server.url("/"), .headers = {{"Authorization", "Bearer a\nInjected: 1"}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidRequest);
  // The message must not quote the refused value, as it may hold a credential.
  EXPECT_EQ(result.error().message.find("Injected"), std::string::npos);
  // Here the wait is expected to run out: within 200 ms no request may arrive.
  EXPECT_FALSE(server.wait_for_requests(1, 200ms));
}

// Compares whole requests byte for byte, because libcurl adds headers of its own by default, such
// as Accept, or a form Content-Type on a POST.
TEST(HttpClientTest, RequestBytesCarryOnlyTheCallersHeaders) {
  RawHttpServer server(RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // 2 MiB, or 2097152 bytes: large enough that libcurl would by default send "Expect:
  // 100-continue" and wait before the body.
  std::string big(2 << 20, 'b');

  struct Case {
    Request request;
    std::string expected;
  };
  // Content-Length depends on the method as well as the body: the GET without a body has none,
  // while the POST without one says 0. X-Blank must still be sent, although libcurl takes a plain
  // "Name:" entry as a request to leave that header out.
  std::vector<Case> cases = {
      {{.method = "POST",
        .url = server.url("/api/tools/list_meetings"),
        .headers = {{"x-vorlis-key", "dev_abc"}, {"Content-Type", "application/json"}},
        .body = R"({"args":{}})"},
       "POST /api/tools/list_meetings HTTP/1.1\r\n" + host +
           "x-vorlis-key: dev_abc\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
           R"({"args":{}})"},
      {{.url = server.url("/api/tags")}, "GET /api/tags HTTP/1.1\r\n" + host + "\r\n"},
      {{.method = "DELETE", .url = server.url("/api/delete"), .body = "{}"},
       "DELETE /api/delete HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}"},
      {{.method = "POST", .url = server.url("/empty"), .headers = {{"Authorization", "Bearer "}, {"X-Blank", ""}}},
       "POST /empty HTTP/1.1\r\n" + host + "Authorization: Bearer \r\nX-Blank:\r\nContent-Length: 0\r\n\r\n"},
      {{.method = "PUT", .url = server.url("/big"), .body = big},
       "PUT /big HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n" + big},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = fetch(cases[i].request);
    ASSERT_TRUE(result) << i << ": " << result.error().message;
    // One server records the requests of all cases, so case i needs i + 1 requests to have arrived
    // and reads its own at index i.
    ASSERT_TRUE(server.wait_for_requests(i + 1, 5s));
    std::string got = server.requests().at(i);
    // Prints only the first 300 bytes on a failure, as one of the requests is over 2 MiB.
    EXPECT_TRUE(got == cases[i].expected) << i << ":\n" << got.substr(0, 300);
  }
}

// Two sources of wording: the head keeps the phrase the server sent, even an odd one like "Nope",
// while status_text goes by the number alone and has a fixed text for codes it does not know.
TEST(HttpClientTest, ReasonPhrases) {
  RawHttpServer server(RawReply{.bytes = "HTTP/1.1 404 Nope\r\nContent-Length: 2\r\n\r\nno"});
  auto reply = fetch({.url = server.url("/")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.reason, "Nope");
  EXPECT_EQ(reply->body, "no");

  struct Case {
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{404, "404 Not Found"},
                                          {500, "500 Internal Server Error"},
                                          {401, "401 Unauthorized"},
                                          {206, "206 Partial Content"},
                                          {599, "599 <unknown status code>"}})
    EXPECT_EQ(status_text(c.status), c.text);
}

}  // namespace
}  // namespace quorvel::net
