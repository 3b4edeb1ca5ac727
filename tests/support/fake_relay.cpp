/*
 * Turns a speech-relay scenario into the generic step script of a WebSocket server, and turns the
 * frames that server recorded back into relay terms. The script is fixed at construction;
 * session() then interprets a fresh copy of the record at each call, so it can be used while the
 * connection is still running.
 */
#include "support/fake_relay.h"

#include "base/format.h"

namespace quorvel::testing {

namespace {

// Enough for test texts: quotes and backslashes only.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

WsScript FakeRelay::build(RelayScript script) {
  WsScript ws{.reject_status = script.reject_status, .silent = script.silent, .keep_payloads = script.keep_payloads};
  ws.admit = [key = script.key](const WsSession& session) {
    if (session.target != "/api/stt/live") return 404;
    // A missing header compares unequal even to an empty key, so it's refused too; 0 admits the
    // client.
    if (session.header("x-vorlis-key") != key) return 401;
    return 0;
  };
  ws.steps.push_back(WsStep::receive());
  for (auto& step : script.during) ws.steps.push_back(std::move(step));
  ws.steps.push_back(WsStep::receive_until_empty());
  for (auto& step : script.after_end) ws.steps.push_back(std::move(step));
  return ws;
}

FakeRelay::FakeRelay(RelayScript script) : server_(build(std::move(script))) {}

std::string FakeRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

std::optional<RelaySession> FakeRelay::session() const {
  auto sessions = server_.sessions();
  if (sessions.empty()) return std::nullopt;
  const WsSession& ws = sessions.front();
  RelaySession seen;
  seen.target = ws.target;
  seen.key = ws.header("x-vorlis-key");
  for (const auto& [name, value] : ws.headers) seen.header_names.push_back(name);
  seen.closed = ws.client_closed;
  seen.close_code = ws.close_code;
  std::size_t i = 0;
  if (i < ws.frames.size() && !ws.frames[i].binary) seen.config = ws.frames[i++].data;
  // `i` has already moved past the config, hence index 0. A first frame that is binary leaves
  // `config` empty and is left for the loop to read.
  if (seen.config) seen.wire_frames.push_back(ws.frames[0].wire_frames);
  for (; i < ws.frames.size(); ++i) {
    const WsFrame& frame = ws.frames[i];
    // Frames sent as config, header, two PCM, empty and one more give pcm_frames 2, four
    // wire_frames entries and frames_after_end 1.
    if (seen.end_of_audio) {
      ++seen.frames_after_end;
      continue;
    }
    // Tests the recorded size, as `data` is empty for every frame when payloads aren't kept.
    if (frame.binary && frame.size == 0) {
      seen.end_of_audio = true;
      continue;
    }
    if (frame.binary && !seen.wav_header) {
      seen.wav_header = frame.data;
    } else {
      seen.pcm.push_back(frame.data);
      ++seen.pcm_frames;
    }
    seen.wire_frames.push_back(frame.wire_frames);
  }
  return seen;
}

WsStep FakeRelay::final_token(const std::string& text, double start_ms, double end_ms) {
  return WsStep::text(quorvel::format(R"({{"tokens":[{{"text":{},"start_ms":{},"end_ms":{},"is_final":true}}]}})",
                                      quoted(text), start_ms, end_ms));
}

WsStep FakeRelay::finished() { return WsStep::text(R"({"finished":true})"); }

WsStep FakeRelay::error(const std::string& text) { return WsStep::text(quorvel::format(R"({{"error":{}}})", quoted(text))); }

}  // namespace quorvel::testing
