/*
 * Drives WebSocket against a local server that plays a scripted list of steps, one script for each
 * behaviour. A test connects, sends or receives under explicit time limits, and checks the
 * returned value or error kind; several then read the session the server recorded. Those tests
 * first wait for the session to end or for the expected frames, because client calls can return
 * before the server has taken everything in.
 */
#include "net/websocket.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_websocket_server.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::closed_port;
using quorvel::testing::FullListener;
using quorvel::testing::FakeWebSocketServer;
using quorvel::testing::WsScript;
using quorvel::testing::WsStep;

TEST(WebSocketTest, TextAndBinaryRoundTripThenClientClose) {
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would stop
  // at \x00 and lose the rest of the payload.
  FakeWebSocketServer server({.steps = {WsStep::receive(), WsStep::receive(), WsStep::text("hello"),
                                        WsStep::binary(std::string("\x00\x01\xff", 3))}});
  // A tab inside a header value is accepted and arrives unchanged, unlike the line feed that
  // ConnectFailures expects to be refused.
  auto ws = WebSocket::connect(server.url("/api/stt/live?v=1"), {.headers = {{"x-vorlis-key", "dev\tkey"}},
                                                                 .connect_timeout = 5s});
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(ws->send_text(R"({"type":"config"})"));
  ASSERT_TRUE(ws->send_binary(std::string("\x10\x00\xff\x7f", 4)));

  auto text = ws->receive({.stall = 5s});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->type, Message::Type::Text);
  EXPECT_EQ(text->data, "hello");
  auto binary = ws->receive({.stall = 5s});
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->type, Message::Type::Binary);
  EXPECT_EQ(binary->data, std::string("\x00\x01\xff", 3));

  ASSERT_TRUE(ws->close()) << "close";
  // The session is read only once it has ended, so both frames and the close are in it by then.
  ASSERT_TRUE(server.wait_until_ended(5s));
  auto session = server.sessions().at(0);
  EXPECT_EQ(session.target, "/api/stt/live?v=1");
  EXPECT_EQ(session.header("x-vorlis-key"), "dev\tkey");
  // The client adds no User-Agent of its own; only the header given above is expected.
  EXPECT_EQ(session.header("User-Agent"), std::nullopt);
  ASSERT_EQ(session.frames.size(), 2u);
  EXPECT_FALSE(session.frames[0].binary);
  EXPECT_EQ(session.frames[0].data, R"({"type":"config"})");
  EXPECT_TRUE(session.frames[1].binary);
  EXPECT_EQ(session.frames[1].data, std::string("\x10\x00\xff\x7f", 4));
  EXPECT_TRUE(session.client_closed);
  EXPECT_EQ(session.close_code, std::nullopt);  // a close frame without payload
}

TEST(WebSocketTest, CloseWithACodeCarriesIt) {
  FakeWebSocketServer server({});
  auto ws = WebSocket::connect(server.url("/"), {.connect_timeout = 5s});
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->close(1000, "bye"));
  ASSERT_TRUE(server.wait_until_ended(5s));
  // Only the code is compared here; the reason text "bye" is sent but not checked.
  EXPECT_EQ(server.sessions().at(0).close_code, 1000);
}

TEST(WebSocketTest, ServerCloseArrivesAsAMessageAndEndsTheConnection) {
  FakeWebSocketServer server({.steps = {WsStep::text("last"), WsStep::close(4001, "device_unauthorized")}});
  auto ws = WebSocket::connect(server.url("/live"), {.connect_timeout = 5s});
  ASSERT_TRUE(ws);
  auto last = ws->receive({.stall = 5s});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "last");
  auto close = ws->receive({.stall = 5s});
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->type, Message::Type::Close);
  EXPECT_EQ(close->close_code, 4001);
  EXPECT_EQ(close->data, "device_unauthorized");
  // The close is handed out once. A further receive fails with Other, rather than repeating the
  // close or running into the stall limit.
  auto after = ws->receive({.stall = 5s});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::Other);
  EXPECT_FALSE(ws->send_binary("late"));
}

TEST(WebSocketTest, ServerCloseArrivesAtOnceWhenTheServerKeepsTheConnection) {
  // The closing handshake cannot finish; the close is handed on anyway, and
  // neither a send nor a close waits for the handshake.
  FakeWebSocketServer server({.steps = {WsStep::close_and_hold(4401, "revoked")}});
  // The send limit of 10s is longer than the 5s allowed below, so a send that waited out its own
  // limit would fail the test.
  auto ws = WebSocket::connect(server.url("/live"), {.connect_timeout = 5s, .send_timeout = 10s});
  ASSERT_TRUE(ws);
  auto close = ws->receive({.stall = 5s});
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->type, Message::Type::Close);
  EXPECT_EQ(close->close_code, 4401);
  EXPECT_EQ(close->data, "revoked");
  const auto began = std::chrono::steady_clock::now();
  auto sent = ws->send_binary("late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the server closed the connection");
  // Closing after the server's close still reports success, so a caller can close without checking
  // who ended the connection first.
  EXPECT_TRUE(ws->close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(WebSocketTest, AFrameHeldWhenTheServerClosesAndKeepsTheConnectionEndsAtOnce) {
  // The server reads nothing, so a large frame fills the socket and waits;
  // then the close comes and the server holds the connection. The waiting
  // send ends with the close, not when its own time runs out.
  const std::string frame(32u << 20, 'a');
  // The one second wait gives the 32 MiB frame (33,554,432 bytes) time to fill the socket buffers,
  // so the close arrives while the send is blocked. The 60s send limit keeps a timeout from being
  // what ends it.
  FakeWebSocketServer server({.steps = {WsStep::wait(1s), WsStep::close_and_hold(4401, "revoked")}});
  auto ws = WebSocket::connect(server.url("/live"), {.connect_timeout = 5s, .send_timeout = 60s});
  ASSERT_TRUE(ws);
  auto sent = ws->send_binary(frame);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "the server closed the connection");
  // The send noticed the close while writing but did not use it up: the next receive still
  // delivers it with its code.
  auto close = ws->receive({.stall = 5s});
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->close_code, 4401);
  EXPECT_TRUE(ws->close());
}

// A connection that ends without a close frame is an error from receive, not a Close message, so
// callers can tell a lost connection from an orderly end.
TEST(WebSocketTest, DroppedConnectionFailsTheNextReceive) {
  FakeWebSocketServer server({.steps = {WsStep::drop()}});
  auto ws = WebSocket::connect(server.url("/"), {.connect_timeout = 5s});
  ASSERT_TRUE(ws);
  auto got = ws->receive({.stall = 5s});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Other);
}

TEST(WebSocketTest, ConnectFailures) {
  FakeWebSocketServer silent({.silent = true});
  FakeWebSocketServer refusing({.reject_status = 401});
  // Answers in plain HTTP where the client expects TLS records. The handshake fails as Connect,
  // and the message must not present that text as an HTTP status.
  testing::RawHttpServer plain(testing::RawReply{.bytes = "HTTP/1.1 400 Bad Request\r\n\r\n", .at_once = true});
  FullListener full;
  struct Case {
    std::string name;
    std::string url;
    Headers headers;
    ErrorKind kind;
    std::string in_message;
    std::chrono::milliseconds limit = 5s;
  };
  // The two cases expected to time out get 300ms so the test stays quick; the others keep the 5s
  // default and should fail well before it. The last three are InvalidRequest.
  std::vector<Case> cases = {
      {"no handshake answer", silent.url("/"), {}, ErrorKind::Timeout, "", 300ms},
      {"handshake refused", refusing.url("/"), {}, ErrorKind::Connect, "(HTTP 401)"},
      {"connection never completes", "ws://127.0.0.1:" + std::to_string(full.port()) + "/", {}, ErrorKind::Timeout,
       "", 300ms},
      {"TLS with a server that speaks none", "wss://127.0.0.1:" + std::to_string(plain.port()) + "/", {},
       ErrorKind::Connect, ""},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(closed_port()) + "/", {}, ErrorKind::Connect, ""},
      {"http scheme", "http://127.0.0.1/", {}, ErrorKind::InvalidRequest, ""},
      {"no host", "ws:///path", {}, ErrorKind::InvalidRequest, ""},
      {"line feed in a header", silent.url("/"), {{"x-vorlis-key", "a\nb"}}, ErrorKind::InvalidRequest, ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto ws = WebSocket::connect(c.url, {.headers = c.headers, .connect_timeout = c.limit});
    ASSERT_FALSE(ws) << c.name;
    EXPECT_EQ(ws.error().kind, c.kind) << c.name << ": " << ws.error().message;
    // An empty in_message is found at position 0, so those cases rest on the kind and on the HTTP
    // check below.
    EXPECT_NE(ws.error().message.find(c.in_message), std::string::npos) << c.name << ": " << ws.error().message;
    // A status only for a handshake that got an HTTP answer.
    if (c.in_message.find("HTTP") == std::string::npos) {
      EXPECT_EQ(ws.error().message.find("HTTP"), std::string::npos) << c.name << ": " << ws.error().message;
    }
    // The two seconds are slack for a busy machine: a 300ms case has to finish within 2.3s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 2s) << c.name;
  }
  EXPECT_EQ(silent.sessions().size(), 1u);  // the refused header never reached it
}

TEST(WebSocketTest, ReceiveLimitsLeaveTheConnectionUsable) {
  FakeWebSocketServer server({.steps = {WsStep::receive(), WsStep::text("pong")}});
  auto ws = WebSocket::connect(server.url("/"), {.connect_timeout = 5s});
  ASSERT_TRUE(ws);

  // The script starts by waiting for a client frame, so nothing arrives until "ping" is sent and
  // both receives below run into their own limits.
  auto stalled = ws->receive({.stall = 100ms});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::Stalled);

  std::stop_source stop;
  // Declared after stop, so it is joined before stop goes away, even when an assertion returns
  // early. The delay lets the receive begin waiting before it is cancelled.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = ws->receive({.stop = stop.get_token()});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

  // Neither the stall nor the cancellation closed the connection: this send releases the server's
  // first step, and the answer comes back on the same socket.
  ASSERT_TRUE(ws->send_text("ping"));
  auto pong = ws->receive({.stall = 5s});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "pong");
}

TEST(WebSocketTest, OneThreadSendsWhileAnotherReceives) {
  FakeWebSocketServer server(
      {.steps = {WsStep::receive(), WsStep::receive(), WsStep::receive(), WsStep::text("done")}});
  auto ws = WebSocket::connect(server.url("/"), {.connect_timeout = 5s});
  ASSERT_TRUE(ws);
  // Starts as an error, so a reader that stored nothing would fail the check below. The reader
  // thread writes it and this thread reads it only after the join, which is what orders the two
  // accesses.
  HttpResult<Message> got = tl::unexpected(Error{});
  std::jthread reader([&] { got = ws->receive({.stall = 5s}); });
  std::this_thread::sleep_for(50ms);  // the reader is waiting before anything is sent
  // 57,600 bytes is above 125 and below 65,536, so each frame needs the 16-bit length field.
  std::string frame(57600, '\x01');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws->send_binary(frame));
  reader.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->data, "done");
  // The server sends "done" after three receives, so that reply already shows the frames were
  // taken; the last one's size then shows it arrived whole.
  ASSERT_TRUE(server.wait_for_frames(3, 5s));
  EXPECT_EQ(server.sessions().at(0).frames.at(2).data.size(), 57600u);
}

}  // namespace
}  // namespace quorvel::net
