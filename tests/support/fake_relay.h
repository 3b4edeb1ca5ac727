// A fake speech relay for live-session tests, on FakeWebSocketServer.
//
//   FakeRelay relay({.key = "vdvt_key", .after_end = {FakeRelay::final_token("Hi."), FakeRelay::finished()}});
//   ... run a session against relay.base_url() ...
//   auto seen = relay.session();   // config, header, PCM frames, end, close
//
// A handshake on another path is refused with 404 and one without the key
// (header "x-vorlis-key", byte for byte) with 401. After the config frame
// the relay plays `during` while audio flows; if that leaves the connection
// open it reads until the end of audio (an empty binary frame), plays
// `after_end`, and then reads on until the client closes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_websocket_server.h"

namespace quorvel::testing {

struct RelayScript {
  std::string key;                   // the credential the relay accepts
  std::vector<WsStep> during{};      // after the config frame
  std::vector<WsStep> after_end{};   // after the end of audio
  bool silent = false;               // never answer the handshake
  int reject_status = 0;             // refuse every handshake with this status
  bool keep_payloads = true;
};

// What the client sent, frame by frame in the relay's terms.
struct RelaySession {
  std::string target;
  std::optional<std::string> key;      // the "x-vorlis-key" header
  std::vector<std::string> header_names;
  std::optional<std::string> config;   // the first frame, when it was text
  std::optional<std::string> wav_header;  // the first binary frame
  std::vector<std::string> pcm;        // non-empty binary frames after the header
  std::size_t pcm_frames = 0;          // also when payloads are not kept
  // The WebSocket frames each message came in: the config, the header and
  // each PCM message in order.
  std::vector<std::size_t> wire_frames;
  bool end_of_audio = false;           // an empty binary frame came
  std::size_t frames_after_end = 0;
  bool closed = false;                 // a close frame came
  std::optional<std::uint16_t> close_code{};
};

class FakeRelay {
 public:
  explicit FakeRelay(RelayScript script);

  // "http://127.0.0.1:PORT": a base URL as pairing stores it.
  std::string base_url() const;
  int port() const { return server_.port(); }

  // The first connection; empty when none came.
  std::optional<RelaySession> session() const;
  std::size_t connections() const { return server_.sessions().size(); }
  bool wait_until_ended(std::chrono::milliseconds limit) const { return server_.wait_until_ended(limit); }
  bool wait_for_server_close(std::chrono::milliseconds limit) const { return server_.wait_for_server_close(limit); }
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
    return server_.wait_for_frames(n, limit);
  }

  // Server frames of the relay's protocol.
  static WsStep final_token(const std::string& text, double start_ms = 0, double end_ms = 400);
  static WsStep finished();
  static WsStep error(const std::string& text);
  static WsStep close(std::uint16_t code, std::string reason = {}) { return WsStep::close(code, std::move(reason)); }

 private:
  static WsScript build(RelayScript script);
  FakeWebSocketServer server_;
};

}  // namespace quorvel::testing
