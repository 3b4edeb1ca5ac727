// A scriptable WebSocket server for tests, on 127.0.0.1 at a free port.
//
//   FakeWebSocketServer server({.steps = {WsStep::receive(), WsStep::text("{}"),
//                                         WsStep::close(1000)}});
//   ... connect to server.url("/api/stt/live") ...
//   server.wait_until_ended(5s);
//   EXPECT_EQ(server.sessions().at(0).frames.at(0).data, "...");
//
// Every connection records its handshake and every frame the client sent,
// plays the script, then keeps reading (and recording) until the client
// closes or the connection breaks. A script can also refuse the handshake
// with an HTTP status, or never answer it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace quorvel::testing {

struct WsStep {
  enum class Kind { SendText, SendBinary, Receive, ReceiveUntilEmpty, Close, CloseAndHold, Drop, Wait };
  Kind kind = Kind::Wait;
  std::string data{};
  std::uint16_t code = 1000;
  std::chrono::milliseconds delay{0};

  static WsStep text(std::string data) { return {Kind::SendText, std::move(data)}; }
  static WsStep binary(std::string data) { return {Kind::SendBinary, std::move(data)}; }
  static WsStep receive() { return {Kind::Receive}; }  // wait for one client frame
  // Reads client frames until one arrives without payload.
  static WsStep receive_until_empty() { return {Kind::ReceiveUntilEmpty}; }
  static WsStep close(std::uint16_t code, std::string reason = {}) {
    return {Kind::Close, std::move(reason), code};
  }
  // Sends a close frame, then keeps the connection open and reads nothing
  // more (a server that never finishes the closing handshake).
  static WsStep close_and_hold(std::uint16_t code, std::string reason = {}) {
    return {Kind::CloseAndHold, std::move(reason), code};
  }
  static WsStep drop() { return {Kind::Drop}; }
  static WsStep wait(std::chrono::milliseconds d) { return {Kind::Wait, {}, 1000, d}; }
};

struct WsSession;

struct WsScript {
  std::vector<WsStep> steps{};
  int reject_status = 0;  // answer the handshake with this status instead
  bool silent = false;    // accept the connection, never answer the handshake
  // Looks at each handshake (target and headers recorded): 0 accepts it,
  // anything else is the HTTP status that refuses it.
  std::function<int(const WsSession&)> admit{};
  // False: frames are recorded without their payload (long benchmarks).
  bool keep_payloads = true;
};

// One message from the client.
struct WsFrame {
  bool binary = false;
  std::string data{};
  std::size_t size = 0;  // of the payload, also when it was not kept
  std::size_t wire_frames = 1;  // the WebSocket frames it came in
};

struct WsSession {
  std::string target;
  HeaderList headers;  // the handshake's, in the order sent
  std::vector<WsFrame> frames;
  bool server_closed = false;                 // the script sent its close frame
  bool client_closed = false;                 // a close frame came from the client
  std::optional<std::uint16_t> close_code{};  // its code, if it had one
  bool ended = false;
  std::optional<std::string> header(std::string_view name) const;
};

class FakeWebSocketServer {
 public:
  explicit FakeWebSocketServer(WsScript script);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "") const;

  std::vector<WsSession> sessions() const;
  // Waits until the first session has recorded n client frames.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until the first session has ended.
  bool wait_until_ended(std::chrono::milliseconds limit) const;
  // Waits until the first session's script has sent its close frame.
  bool wait_for_server_close(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quorvel::testing
