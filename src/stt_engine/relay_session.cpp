/*
 * Streams one recording to the relay over a WebSocket and returns how it ended as a Status. The
 * address and credential are checked before connecting; then the config goes out, the reader task
 * starts, and audio chunks are converted and sent until the channel closes or a send fails. Both
 * ways out use the same bounded wait for the reader, which shares the socket. The order on the
 * wire is config text, WAV header, PCM frames, then an empty binary frame.
 */
#include "stt_engine/relay_session.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "json/json.h"
#include "net/http.h"
#include "net/url_policy.h"
#include "net/websocket.h"
#include "stt_engine/preferences.h"
#include "stt_engine/relay_reader.h"
#include "stt_engine/session_context.h"

namespace quorvel::stt_engine {

namespace {

constexpr std::string_view kRelaySessionTarget = "app_lib::stt_engine";

// Text without a match comes back unchanged, so relay_live_url can chain two calls whichever
// scheme the base URL has.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Low byte first, as WAV requires: 16 is written as the hex bytes 10 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string_view bytes_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::size_t array_size(const json::Value& config, std::string_view key) {
  const json::Value* found = config.find(key);
  return found && found->is_array() ? found->as_array().size() : 0;
}

// How the wait for the reader ended.
struct ReaderOutcome {
  enum class Kind { Finished, Failed, TimedOut } kind;
  Status status{};    // Finished: the reader's own result
  std::string text{};  // Failed: the runtime's description
};

// Failed means the task could not be joined. A reader that ran and returned an error is Finished
// with a failed status, so callers must look at both. After TimedOut the task still runs, and the
// caller has to request its stop.
ReaderOutcome wait_for_reader(runtime::JoinHandle<Status>& reader, std::chrono::milliseconds limit) {
  auto joined = reader.join_for(limit);
  // The task may end between the time-out and the check.
  if (!joined && joined.error() == runtime::kDeadlineElapsed) {
    if (!reader.is_finished()) return {ReaderOutcome::Kind::TimedOut};
    // This join needs no limit because the task is already done; its result replaces the deadline
    // error.
    joined = reader.join();
  }
  if (!joined) return {ReaderOutcome::Kind::Failed, {}, std::move(joined.error())};
  return {ReaderOutcome::Kind::Finished, std::move(*joined)};
}

}  // namespace

RelaySessionSettings relay_session_settings(const framework::AppHandle& app) {
  if (auto managed = app.try_state<RelaySessionSettings>()) return *managed;
  return {};
}

std::string relay_live_url(std::string_view base_url) {
  std::string url = replace_first(std::string(base_url), "https://", "wss://");
  url = replace_first(std::move(url), "http://", "ws://");
  url += kRelayLivePath;
  return url;
}

std::string streaming_wav_header(std::uint32_t sample_rate) {
  const std::uint32_t rate = sample_rate >= 8001 ? sample_rate : 8000;
  std::string header;
  // 12 bytes up to "WAVE", 24 for the "fmt " chunk and 8 for the head of the "data" chunk.
  header.reserve(44);
  header += "RIFF";
  put_u32(header, 0xFFFFFFFF);
  header += "WAVE";
  header += "fmt ";
  put_u32(header, 16);
  put_u16(header, 1);  // PCM
  put_u16(header, 1);  // mono
  put_u32(header, rate);
  // Bytes per second for one channel of 2-byte samples: a rate of 16000 gives 32000.
  put_u32(header, rate * 2);
  put_u16(header, 2);   // block align
  put_u16(header, 16);  // bits per sample
  header += "data";
  put_u32(header, 0xFFFFFFFF);
  return header;
}

std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::uint8_t* out = bytes.data();
  for (float s : samples) {
    std::int16_t v = 0;
    // NaN is tested first because clamp would let it through and converting it to an integer is
    // undefined. 0.5 scales to 16383.5 and is cut to 16383 (hex bytes FF 3F); -1 gives -32767, so
    // -32768 never occurs.
    if (!std::isnan(s)) v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    const auto u = static_cast<std::uint16_t>(v);
    *out++ = static_cast<std::uint8_t>(u & 0xFF);
    *out++ = static_cast<std::uint8_t>(u >> 8);
  }
  return bytes;
}

void drain_audio_until_closed(AudioReceiver receiver) {
  std::size_t count = 0;
  while (receiver.recv()) ++count;
  log::info(kRelaySessionTarget,
            "stt: recording ended; {} live chunk(s) not transcribed (saved audio is the catch-up source)", count);
}

// A return before the streaming loop destroys `receiver` undrained and does not call `ended`; only
// a failed header or audio send leads to that call.
Status relay_stt_session(const framework::AppHandle& app, const RelayConfig& config, AudioReceiver receiver,
                         const SessionEnded& ended) {
  const RelaySessionSettings settings = relay_session_settings(app);
  // First, so a context meant for this recording is used up even when the
  // session fails before it could send it.
  std::optional<SessionContext> context = take_session_context();

  std::vector<std::string> hints;
  if (auto loaded = load_language_preferences(app)) {
    hints = std::move(*loaded);
  } else {
    log::warn(kRelaySessionTarget, "stt: could not load language preferences ({}); using English + Bengali",
              loaded.error());
    hints = default_language_hints();
  }

  const std::string address = relay_live_url(config.base_url);
  // Older stored files may hold a base URL that pairing would now refuse.
  if (!(address.starts_with("wss://") || address.starts_with("ws://")) || !net::credential_url_allowed(address))
    return Err("bad relay url: the device credential travels only over TLS or to this machine");
  // Must come before connect: the credential becomes a header value there, and the reading of
  // InvalidRequest below relies on this check.
  if (!net::valid_header_value(config.credential)) return Err("credential not header-safe");

  net::WebSocketOptions options{.headers = {{std::string(kRelayKeyHeader), config.credential}},
                                .connect_timeout = settings.connect_timeout,
                                .send_timeout = settings.send_timeout};
  auto connected = net::WebSocket::connect(address, options);
  if (!connected) {
    // The credential passed the header check above, so a refused request
    // can only be the address.
    if (connected.error().kind == net::ErrorKind::InvalidRequest)
      return Errf("bad relay url: {}", connected.error().message);
    return Errf("relay connect failed: {}", connected.error().message);
  }
  log::info(kRelaySessionTarget, "stt relay: live session connected");
  // Shared with the reader, which may outlive the session once cancelled.
  auto ws = std::make_shared<net::WebSocket>(std::move(*connected));

  // The context is moved away here, so the log line below counts terms in the finished config
  // instead.
  json::Value session_config = build_session_config(std::move(context), hints);
  log::info(kRelaySessionTarget, "stt relay: session config carries {} language hint(s), {} context term(s){}",
            hints.size(), array_size(session_config, "context_terms"),
            session_config.find("client_meeting_id") ? " + linked calendar event" : "");
  if (auto sent = ws->send_text(json::to_text(session_config)); !sent)
    return Errf("session config send failed: {}", sent.error().message);

  // Started before the first audio, so results are read while the recording still streams. The
  // lambda holds its own copies of the app handle and the shared pointer, which keep the socket
  // alive if the task outlives this function.
  auto reader = runtime::spawn([app, ws](std::stop_token stop) { return read_relay_messages(app, *ws, stop); });

  // The header waits for the first chunk, which brings the sample rate. A channel that closes
  // without a chunk gets no header, just the empty end frame.
  bool header_sent = false;
  std::optional<std::string> send_error;
  while (auto chunk = receiver.recv()) {
    if (!header_sent) {
      if (auto sent = ws->send_binary(streaming_wav_header(chunk->sample_rate)); !sent) {
        send_error = "header send failed: " + sent.error().message;
        break;
      }
      header_sent = true;
    }
    std::vector<std::uint8_t> pcm = pcm16_from_f32(chunk->data);
    // An empty binary frame marks the end of audio after the loop, so a chunk without samples must
    // not be sent as one.
    if (pcm.empty()) continue;
    if (auto sent = ws->send_binary(bytes_of(pcm)); !sent) {
      send_error = "audio send failed: " + sent.error().message;
      break;
    }
  }

  if (send_error) {
    // No end of audio and no close: the connection is simply dropped. The
    // reader is awaited first, so the outcome is known while the recording
    // still runs; the audio meanwhile waits in the channel.
    ReaderOutcome outcome = wait_for_reader(reader, settings.failed_send_wait);
    if (outcome.kind == ReaderOutcome::Kind::TimedOut) reader.request_stop();
    // The reader's own error wins, since it may explain why the send broke. If the reader finished
    // well, could not be joined or timed out, the send error is reported.
    Status result = outcome.kind == ReaderOutcome::Kind::Finished && !outcome.status
                        ? Status(Err("relay session error: " + outcome.status.error()))
                        : Status(Err(std::move(*send_error)));
    if (ended) ended(result);
    drain_audio_until_closed(std::move(receiver));
    return result;
  }

  (void)ws->send_binary({});
  // Results for the last audio can still arrive after the end frame, so the socket is closed only
  // after this wait.
  ReaderOutcome outcome = wait_for_reader(reader, settings.finish_wait);
  (void)ws->close();
  switch (outcome.kind) {
    case ReaderOutcome::Kind::TimedOut:
      reader.request_stop();
      return Err("relay finish timeout (30s) — catch-up will transcribe the saved audio");
    case ReaderOutcome::Kind::Failed:
      return Err("relay reader failed: " + outcome.text);
    case ReaderOutcome::Kind::Finished:
      if (!outcome.status) return Err("relay session error: " + outcome.status.error());
      return Ok();
  }
  return Ok();
}

}  // namespace quorvel::stt_engine
