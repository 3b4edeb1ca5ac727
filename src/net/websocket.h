// The WebSocket client (ws:// and wss://, TLS with the system's trusted
// roots). One connection runs its I/O on a thread of its own; a single
// sender and a single receiver may use it at the same time from two threads
// (the live relay writes audio from one task while another reads).
//
//   auto ws = TRY(net::WebSocket::connect(url, {.headers = {{"x-key", key}},
//                                               .connect_timeout = 10s}));
//   TRY(ws.send_text(config));
//   auto message = TRY(ws.receive({.stall = 30s, .stop = stop}));
//   TRY(ws.close());
//
// Only the standard handshake headers and the caller's are sent. Errors are
// values; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quorvel::net {

struct WebSocketOptions {
  Headers headers{};  // added to the opening handshake
  // Resolution, TCP, TLS and the handshake together.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // One frame written and flushed.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
};

struct Message {
  enum class Type { Text, Binary, Close };
  Type type = Type::Text;
  std::string data{};             // the payload; the reason of a close
  std::optional<std::uint16_t> close_code{};  // a close frame's code, if it had one
};

class WebSocket {
 public:
  // Errors: InvalidRequest (the URL or a header value), Connect (resolution,
  // TCP, TLS, or a handshake the server refused), Timeout, Cancelled.
  static HttpResult<WebSocket> connect(std::string_view url, const WebSocketOptions& options = {},
                                       std::stop_token stop = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // drops the connection without a closing handshake

  HttpResult<void> send_text(std::string_view text);
  HttpResult<void> send_binary(std::string_view bytes);

  // The next message. The server's close frame arrives as a Close message;
  // after it (or after the connection broke) every call fails with Other,
  // or TooLarge when the server's message exceeded the read limit (the
  // stream then closes the connection with code 1009).
  // `limits.stall` bounds the wait (Stalled), `limits.stop` ends it
  // (Cancelled); neither harms the connection.
  HttpResult<Message> receive(const ReadLimits& limits = {});

  // Sends a close frame (without payload when no code is given) and waits,
  // up to the send time limit, for the server's answering close. Once the
  // server's own close frame has come, the stream has answered it, and
  // this does nothing; sends then fail at once.
  HttpResult<void> close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::net
