/*
 * Runs the live relay session against a fake relay on this machine and checks both sides: the
 * status the session returns, and the frames, headers and close code the relay saw. Audio chunks
 * go into a channel, the session turns them into a config message, one WAV header and PCM frames,
 * and closing the channel is what starts the end of audio and the wait for the relay to finish.
 * Tests that need no mid-session timing queue everything first through run(); the others use
 * start(), wait for the relay to reach a known state, and only then send more.
 */
#include "stt_engine/relay_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "stt_engine/session_context.h"
#include "stt_engine/relay_fixture.h"
#include "support/fake_relay.h"
#include "support/log_expect.h"

namespace quorvel::stt_engine {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeRelay;
using quorvel::testing::RelayScript;
using quorvel::testing::WsStep;

// A distinctive value, so that finding it in the captured log can only mean that the credential
// was written there.
constexpr const char* kSessionKey = "vdvt_sentinel_key_93";
// Compared whole. The 30s is part of the fixed text and is expected even where a test sets
// finish_wait to 150 ms.
constexpr const char* kFinishTimeout = "relay finish timeout (30s) — catch-up will transcribe the saved audio";

audio::AudioChunk chunk(std::vector<float> data, std::uint32_t rate = 48000) {
  audio::AudioChunk c;
  c.data = std::move(data);
  c.sample_rate = rate;
  return c;
}

// Builds the expected PCM bytes, low byte first. Going through int16 keeps the two's complement
// pattern: -32767 becomes 0x8001 and is written as 01 80.
std::string le16(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Reads a little-endian number by starting at its highest byte: 80 BB 00 00 gives 0xBB80, which is
// 48000. The cast to unsigned char stops bytes of 0x80 and above from being sign-extended into the
// result.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

class RelaySessionTest : public testing::RelayFixture {
 protected:
  // Limits that a loaded machine stays well within; a test that waits one
  // out shortens it with `limits()`.
  RelaySessionTest() {
    handle().manage(RelaySessionSettings{.connect_timeout = 10s,
                                         .send_timeout = 10s,
                                         .finish_wait = 10s,
                                         .failed_send_wait = 10s});
  }
  // Refers to the managed settings themselves, not a copy, so a test must change them before it
  // starts the session.
  RelaySessionSettings& limits() { return *handle().try_state<RelaySessionSettings>(); }

  RelayConfig config_for(const FakeRelay& relay, std::string credential = kSessionKey) const {
    return {relay.base_url(), std::move(credential)};
  }

  // Queues the chunks, closes the channel and runs the session to its end.
  Status run(const RelayConfig& config, std::vector<audio::AudioChunk> chunks) {
    auto [tx, rx] = runtime::channel<audio::AudioChunk>();
    for (auto& c : chunks) tx.send(std::move(c));
    // Drops the only sender, which is how the session learns that recording has ended. With it
    // still open, the call below would go on waiting for audio, since it runs on this thread.
    tx = {};
    return relay_stt_session(handle(), config, std::move(rx));
  }

  // The session on its own task with the sender kept here.
  struct Running {
    // Assigning {} to the sender ends the recording; a test does that before it joins the session,
    // or the join would not return.
    runtime::Sender<audio::AudioChunk> tx;
    runtime::JoinHandle<Status> session;
  };
  Running start(const RelayConfig& config) {
    auto [tx, rx] = runtime::channel<audio::AudioChunk>();
    auto app = handle();
    // The receiver sits in a shared_ptr so that the lambda can be copied even though the receiver
    // is handed on by move. The move out of it means the task body can run only once.
    auto session = runtime::spawn(
        [app, config, rx = std::make_shared<AudioReceiver>(std::move(rx))]() mutable {
          return relay_stt_session(app, config, std::move(*rx));
        });
    return {std::move(tx), std::move(session)};
  }

  // The relay's address counts as a secret here along with the key; the port makes the searched
  // text specific to this relay.
  void expect_no_secret_logged(const FakeRelay& relay) {
    EXPECT_FALSE(logged(logs_, kSessionKey));
    EXPECT_FALSE(logged(logs_, "127.0.0.1:" + std::to_string(relay.port())));
  }
};

// Samples are clamped to the range -1 to 1, multiplied by 32767 and cut towards zero: 0.5 gives
// 16383.5 and so 16383, and -0.5 gives -16383. The scale is symmetric, so -32768 does not occur
// even for negative infinity. NaN of either sign becomes silence.
TEST(Pcm16FromF32, ClampsScalesAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples = {1.5f, 1.0f, -1.0f, -1.5f, 0.5f, -0.5f, std::nanf(""), -std::nanf(""),
                                      inf,  -inf, 0.0f,  1e-6f};
  auto bytes = pcm16_from_f32(samples);
  ASSERT_EQ(bytes.size(), samples.size() * 2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            le16({32767, 32767, -32767, -32767, 16383, -16383, 0, 0, 32767, -32767, 0, 0}));
  // 32767 is 0x7FFF, so FF must come first. These literal bytes check the byte order without
  // relying on le16.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x7F);
  EXPECT_TRUE(pcm16_from_f32({}).empty());
}

// A base that already has a ws or wss scheme keeps it, and the live path is appended to whatever
// base is given.
TEST(RelayLiveUrl, DerivesTheAddressFromTheBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example", "wss://relay.example/api/stt/live"},
      {"http://127.0.0.1:4173", "ws://127.0.0.1:4173/api/stt/live"},
      {"wss://relay.example", "wss://relay.example/api/stt/live"},
      {"ws://localhost", "ws://localhost/api/stt/live"},
      // Only the first occurrence of each is replaced.
      {"https://a/https://b", "wss://a/https://b/api/stt/live"},
  };
  for (const auto& [base, address] : cases) EXPECT_EQ(relay_live_url(base), address) << base;
}

TEST(StreamingWavHeader, MonoSixteenBitOfOpenLength) {
  // The length of 44 has to be passed because the literal contains zero bytes, at which a plain C
  // string would end. Both size fields hold FF FF FF FF since the length of a stream is unknown.
  // The rate 80 BB 00 00 is 48000, and the byte rate 00 77 01 00 is 96000, two bytes for each mono
  // sample.
  const std::string expected("RIFF\xFF\xFF\xFF\xFFWAVEfmt \x10\0\0\0\x01\0\x01\0\x80\xBB\0\0\0\x77\x01\0\x02\0\x10\0data\xFF\xFF\xFF\xFF",
                             44);
  EXPECT_EQ(streaming_wav_header(48000), expected);
}

// Even with no audio the session completes the exchange: config, end of audio, close. Only the WAV
// header is left out, because it depends on a first chunk.
TEST_F(RelaySessionTest, ChannelClosedBeforeAnyAudioSendsConfigEndAndClose) {
  // Sets the shared context slot that the session takes when it builds its config; the later
  // take_session_context() finds it empty.
  stt_set_session_context({"Acme"}, "meeting-7");
  FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::finished()}});
  ASSERT_TRUE(run(config_for(relay), {}));
  ASSERT_TRUE(relay.wait_until_ended(5s));
  auto seen = relay.session().value();
  EXPECT_EQ(seen.target, "/api/stt/live");
  EXPECT_EQ(seen.key, kSessionKey);
  EXPECT_EQ(seen.config, R"({"client_meeting_id":"meeting-7","context_terms":["Acme"],"language_hints":["en","bn"]})");
  EXPECT_FALSE(seen.wav_header);
  EXPECT_EQ(seen.pcm_frames, 0u);
  EXPECT_TRUE(seen.end_of_audio);
  EXPECT_EQ(seen.frames_after_end, 0u);
  EXPECT_TRUE(seen.closed);
  EXPECT_FALSE(seen.close_code);  // a close without payload
  EXPECT_FALSE(take_session_context());
  EXPECT_TRUE(logged(logs_, "stt relay: live session connected"));
  // The log line gives counts and mentions a linked event, but neither the term nor the meeting
  // id.
  EXPECT_TRUE(logged(logs_, "stt relay: session config carries 2 language hint(s), 1 context term(s) + linked calendar event"));
  expect_no_secret_logged(relay);
}

TEST_F(RelaySessionTest, OnlyTheStandardHandshakeHeadersAndTheKey) {
  FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::finished()}});
  ASSERT_TRUE(run(config_for(relay), {}));
  auto names = relay.session().value().header_names;
  // Sorted because the order of headers does not matter. Comparing the full list makes any
  // additional header fail the test, not just a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade", "x-vorlis-key"}));
}

// The first chunk has no samples, so it yields no PCM frame, yet its rate of 48000 still goes into
// the header; the later 16000 and 8000 change nothing. Three chunks therefore give one header and
// two frames.
TEST_F(RelaySessionTest, StreamsOneHeaderThenOnePcmFramePerChunkWithSamples) {
  FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::final_token("Hello."), FakeRelay::finished()}});
  std::vector<std::string> updates;
  auto id = handle().listen("transcript-update", [&](const std::string& p) { updates.push_back(p); });
  ASSERT_TRUE(run(config_for(relay), {chunk({}, 48000), chunk({1.5f, 1.0f, -1.0f, -1.5f}, 16000),
                                      chunk({0.5f, -0.5f, std::nanf("")}, 8000)}));
  // The listener writes to the local vector by reference, so it is removed before the vector is
  // read and goes out of scope.
  handle().unlisten(id);
  ASSERT_TRUE(relay.wait_until_ended(5s));
  auto seen = relay.session().value();
  ASSERT_TRUE(seen.wav_header);
  EXPECT_EQ(seen.wav_header->size(), 44u);
  EXPECT_EQ(u32_at(*seen.wav_header, 24), 48000u);  // only the first chunk's rate counts
  EXPECT_EQ(seen.pcm, (std::vector<std::string>{le16({32767, 32767, -32767, -32767}), le16({16383, -16383, 0})}));
  EXPECT_TRUE(seen.end_of_audio);
  EXPECT_TRUE(seen.closed);
  ASSERT_FALSE(updates.empty());
  EXPECT_NE(updates.back().find(R"("text":"Hello.")"), std::string::npos);
  EXPECT_NE(updates.back().find(R"("is_partial":false)"), std::string::npos);
}

// The relay reads a chunk as one binary frame: a 600 ms window at 48 kHz
// (57,600 bytes) is not cut into pieces, nor is any other message.
TEST_F(RelaySessionTest, EveryMessageIsOneFrame) {
  FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::finished()}});
  std::vector<audio::AudioChunk> windows;
  // 0.6 s at 48000 samples per second is 28,800 samples, and at two bytes each 57,600 bytes. The
  // larger chunk below makes 140,000 bytes, past the 65,535 that a 16-bit WebSocket length can
  // hold.
  for (int i = 0; i < 3; ++i) windows.push_back(chunk(std::vector<float>(28'800, 0.25f)));
  windows.push_back(chunk(std::vector<float>(70'000, -0.25f)));  // over 64 KB: the 8-byte length
  ASSERT_TRUE(run(config_for(relay), std::move(windows)));
  ASSERT_TRUE(relay.wait_until_ended(5s));
  auto seen = relay.session().value();
  ASSERT_EQ(seen.pcm.size(), 4u);
  EXPECT_EQ(seen.pcm[0].size(), 57'600u);
  EXPECT_EQ(seen.pcm[3].size(), 140'000u);
  ASSERT_TRUE(seen.config);
  // The config, the WAV header and the four chunks.
  EXPECT_EQ(seen.wire_frames, std::vector<std::size_t>(6, 1));
  EXPECT_TRUE(seen.end_of_audio);
}

// The header rate has a floor of 8000: 0 is raised to it, while 8001 passes unchanged. Offset 24
// holds the sample rate and offset 28 the byte rate, which must follow the raised value and not
// the given one.
TEST_F(RelaySessionTest, HeaderRateFromTheFirstChunk) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 8000}, {8000, 8000}, {8001, 8001}, {48000, 48000}};
  for (const auto& [given, written] : cases) {
    FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::finished()}});
    ASSERT_TRUE(run(config_for(relay), {chunk({0.0f}, given)}));
    auto header = relay.session().value().wav_header.value();
    EXPECT_EQ(u32_at(header, 24), written) << given;
    EXPECT_EQ(u32_at(header, 28), written * 2) << given;
  }
}

// A tab may appear in a header value and reaches the relay intact. Newline, DEL and NUL are
// refused before a connection is opened, which the connection count of zero confirms.
TEST_F(RelaySessionTest, CredentialBytes) {
  {
    FakeRelay relay({.key = "vdvt_a\tb", .after_end = {FakeRelay::finished()}});
    ASSERT_TRUE(run(config_for(relay, "vdvt_a\tb"), {}));
    EXPECT_EQ(relay.session().value().key, "vdvt_a\tb");
  }
  // The literal is split after \x7f because a hex escape would otherwise take in the following b.
  // The explicit size of 6 keeps the trailing NUL in the string.
  for (const std::string& bad : std::vector<std::string>{"vdvt_a\nb", "vdvt_a\x7f" "b", std::string("vdvt_\0", 6)}) {
    FakeRelay relay({.key = bad});
    auto [tx, rx] = runtime::channel<audio::AudioChunk>();
    auto outcome = relay_stt_session(handle(), config_for(relay, bad), std::move(rx));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "credential not header-safe");
    EXPECT_EQ(relay.connections(), 0u);
    EXPECT_FALSE(tx.send(chunk({0.1f})));  // released, not drained
  }
}

// Plain http is accepted only for this machine, and a scheme such as ftp is refused even there. A
// malformed port gets its own message. All of these end before any connection, so the key does not
// leave the process.
TEST_F(RelaySessionTest, AddressesThatWouldExposeTheCredentialAreRefused) {
  FakeRelay relay({.key = kSessionKey});
  const std::string port = std::to_string(relay.port());
  for (const std::string& base : std::vector<std::string>{"http://relay.example", "http://10.0.0.2:" + port, "ftp://127.0.0.1:" + port}) {
    auto outcome = run({base, kSessionKey}, {});
    ASSERT_FALSE(outcome) << base;
    EXPECT_EQ(outcome.error(), "bad relay url: the device credential travels only over TLS or to this machine");
  }
  auto malformed = run({"http://127.0.0.1:12x4", kSessionKey}, {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), "bad relay url: the URL has a malformed port");
  EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(RelaySessionTest, HttpsBaseSpeaksTls) {
  // The fake speaks no TLS: the handshake fails, so wss was attempted.
  FakeRelay relay({.key = kSessionKey});
  auto outcome = run({"https://127.0.0.1:" + std::to_string(relay.port()), kSessionKey}, {chunk({0.1f})});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("relay connect failed: ")) << outcome.error();
  expect_no_secret_logged(relay);
}

// When no connection comes about, the session must let go of the receiver at once. A later send
// then returns false, and no count of untranscribed chunks is logged, since nothing was drained.
TEST_F(RelaySessionTest, ConnectFailuresReleaseTheReceiverWithoutDraining) {
  struct Case {
    const char* name;
    RelayScript script;
    std::string credential;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong key", {.key = kSessionKey}, "vdvt_other", "relay connect failed: "});
  cases.push_back({"refused", {.key = kSessionKey, .reject_status = 503}, kSessionKey, "relay connect failed: "});
  cases.push_back({"never answered", {.key = kSessionKey, .silent = true}, kSessionKey,
                   "relay connect failed: connect timed out after 300 ms"});
  // Needed for the silent relay, which would otherwise hold the session for the fixture's 10 s and
  // break the 3 s bound below.
  limits().connect_timeout = 300ms;
  for (auto& c : cases) {
    FakeRelay relay(std::move(c.script));
    auto [tx, rx] = runtime::channel<audio::AudioChunk>();
    tx.send(chunk({0.1f}));
    const auto began = std::chrono::steady_clock::now();
    auto outcome = relay_stt_session(handle(), config_for(relay, c.credential), std::move(rx));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.name;
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
    // An error text may be shown or logged elsewhere, so it must not repeat the credential.
    EXPECT_FALSE(outcome.error().find(c.credential) != std::string::npos);
    EXPECT_FALSE(tx.send(chunk({0.1f}))) << c.name;
    EXPECT_FALSE(logged(logs_, "live chunk(s) not transcribed")) << c.name;
    expect_no_secret_logged(relay);
  }
  // Nobody listens on the port any more.
  int port;
  { port = FakeRelay({.key = kSessionKey}).port(); }
  auto outcome = run({"http://127.0.0.1:" + std::to_string(port), kSessionKey}, {chunk({0.1f})});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("relay connect failed: ")) << outcome.error();
  // No HTTP answer came, so no status is named.
  EXPECT_EQ(outcome.error().find("HTTP"), std::string::npos) << outcome.error();
}

// An HTTP status goes into the error only when the relay did answer the handshake; the refused
// port in the test above must show none.
TEST_F(RelaySessionTest, ARefusalHandshakeNamesItsStatus) {
  FakeRelay relay({.key = kSessionKey, .reject_status = 401});
  auto outcome = run(config_for(relay), {});
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("(HTTP 401)"), std::string::npos) << outcome.error();
}

// The relay's message is 16,777,217 bytes, one more than the limit. The session answers with close
// code 1009, the WebSocket code for a message that is too big, and reports the reader's error
// although further chunks are sent afterwards.
TEST_F(RelaySessionTest, AFrameOverTheReadLimitEndsTheSessionAndIsNamed) {
  FakeRelay relay({.key = kSessionKey,
                   .during = {WsStep::receive(), WsStep::text(std::string(16 * 1024 * 1024 + 1, 'x'))}});
  auto running = start(config_for(relay));
  running.tx.send(chunk({0.1f}));
  // Sending goes on only once the connection has ended, so these chunks meet a session that has
  // already failed and must not replace its error.
  ASSERT_TRUE(relay.wait_until_ended(10s));
  for (int i = 0; i < 3; ++i) running.tx.send(chunk({0.3f}));
  running.tx = {};
  auto outcome = running.session.join().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "relay session error: relay frame too large: the server's message exceeded the read limit of 16777216 "
            "bytes");
  EXPECT_EQ(relay.session().value().close_code, 1009);
  EXPECT_FALSE(logged(logs_, "Operation canceled"));
}

// The close code selects the error and the relay's reason is appended: 4401 with "revoked" gives
// device_unauthorized followed by that word. It arrives while the session waits for the finish, so
// it must not turn into a timeout.
TEST_F(RelaySessionTest, ReaderErrorAfterTheEndOfAudioIsPassedOnUnchanged) {
  FakeRelay relay({.key = kSessionKey, .after_end = {FakeRelay::close(4401, "revoked")}});
  auto outcome = run(config_for(relay), {chunk({0.25f})});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "relay session error: device_unauthorized: relay refused the device token: revoked");
  EXPECT_TRUE(relay.session().value().end_of_audio);
}

TEST_F(RelaySessionTest, FinishWaitRunsOut) {
  // The relay reads on but never finishes.
  FakeRelay relay({.key = kSessionKey});
  // Shortens the wait that this test has to sit out. The session must still close the connection
  // properly after giving up, as the last check shows.
  limits().finish_wait = 150ms;
  const auto began = std::chrono::steady_clock::now();
  auto outcome = run(config_for(relay), {chunk({0.25f})});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kFinishTimeout);
  ASSERT_TRUE(relay.wait_until_ended(5s));
  auto seen = relay.session().value();
  EXPECT_TRUE(seen.end_of_audio);
  EXPECT_TRUE(seen.closed);
}

// A normal close leaves the reader without an error, so the send failure becomes the outcome. The
// session then keeps receiving until the channel closes, counting what it could not transcribe.
TEST_F(RelaySessionTest, FailedAudioSendDrainsAndWins) {
  // The relay takes the header and the first PCM frame, then closes normally,
  // so the reader ends successfully and a later send fails.
  FakeRelay relay({.key = kSessionKey, .during = {WsStep::receive(), WsStep::receive(), FakeRelay::close(1000)}});
  auto running = start(config_for(relay));
  running.tx.send(chunk({0.1f, 0.2f}));
  ASSERT_TRUE(relay.wait_until_ended(5s));
  for (int i = 0; i < 4; ++i) running.tx.send(chunk({0.3f}));
  // An empty chunk counts as well: of the four chunks above, one fails to send and three remain,
  // which with this one makes the logged 4.
  running.tx.send(chunk({}));
  // Gives the session time to drain while the sender is still open, so the count covers chunks
  // taken both before and after the channel closes.
  std::this_thread::sleep_for(50ms);
  running.tx = {};
  auto outcome = running.session.join().value();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("audio send failed: ")) << outcome.error();
  // The chunk whose send failed is not counted.
  EXPECT_TRUE(logged(logs_,
      "stt: recording ended; 4 live chunk(s) not transcribed (saved audio is the catch-up source)"))
      << logs_->text();
  auto seen = relay.session().value();
  EXPECT_EQ(seen.pcm_frames, 1u);
  EXPECT_FALSE(seen.end_of_audio);
}

// Here both errors exist: the second chunk cannot be sent, and the reader has seen close 4503. The
// refusal says why the relay stopped, so it is reported in place of the send error.
TEST_F(RelaySessionTest, ServerRefusalMidSessionWinsOverTheSendError) {
  FakeRelay relay({.key = kSessionKey, .during = {WsStep::receive(), FakeRelay::close(4503)}});
  auto running = start(config_for(relay));
  running.tx.send(chunk({0.1f}));
  ASSERT_TRUE(relay.wait_until_ended(5s));
  running.tx.send(chunk({0.2f}));
  running.tx = {};
  auto outcome = running.session.join().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "relay session error: stt_not_provisioned");
}

TEST_F(RelaySessionTest, RefusalCloseIsSeenWhileTheRelayHoldsTheConnection) {
  // The relay sends close 4401 mid-session but never drops the connection,
  // so the closing handshake cannot finish; the refusal must still win
  // within the failed-send wait as it stands by default.
  FakeRelay relay({.key = kSessionKey,
                   .during = {WsStep::receive(), WsStep::close_and_hold(4401, "revoked")}});
  // Puts back the default, because the fixture's 10 s would allow a result later than the 5 s
  // bound checked below.
  limits().failed_send_wait = RelaySessionSettings{}.failed_send_wait;
  auto running = start(config_for(relay));
  running.tx.send(chunk({0.1f}));
  // Waits for the close frame to be sent; wait_until_ended would not do, as this relay keeps the
  // connection open.
  ASSERT_TRUE(relay.wait_for_server_close(5s));
  const auto began = std::chrono::steady_clock::now();
  running.tx.send(chunk({0.2f}));
  running.tx = {};
  auto outcome = running.session.join().value();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "relay session error: device_unauthorized: relay refused the device token: revoked");
}

}  // namespace
}  // namespace quorvel::stt_engine
