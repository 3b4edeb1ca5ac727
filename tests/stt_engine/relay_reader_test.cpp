/*
 * Runs the relay reader against a scripted WebSocket server and compares the transcript updates it
 * emits, byte for byte. The fixture listens for the update event and collects payloads; read()
 * starts a server, connects, notes the next sequence id and runs the reader to its end. Expected
 * payloads are built from that noted id, so read() has to come before expected(). A fixed clock
 * and the UTC time zone keep the timestamps constant. The tests at the end check the process-wide
 * counter and the updates that must not be sent.
 */
#include "base/format.h"
#include "stt_engine/relay_reader.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/fake_websocket_server.h"
#include "stt_engine/relay_tokens.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::testing::text_token;

using namespace std::chrono_literals;

using quorvel::testing::FakeWebSocketServer;
using quorvel::testing::WsStep;

// 14:03:09 UTC; the fixture runs in UTC so the local time reads the same.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767276189));
// 1767276189 leaves 50589 seconds after whole days, that is 14 h, 3 min and 9 s, the timestamp
// that payload() spells out.
const WallClock kClock = [] { return kNow; };

// One expected payload, numbers spelled as the writer must spell them;
// `id` counts from the first update of the case.
struct Expected {
  std::uint64_t id;
  std::string text;
  bool partial;
  std::string start, end, duration;
  std::string confidence = "1.0";
  // When there is no speaker, the key is left out of the payload altogether, not written as null.
  std::optional<std::string> speaker{};
};

// The start goes in twice, as the chunk start and as the audio start. With a base of 7, an id of 2
// becomes sequence id 9. The text is inserted unescaped, so cases must use text that needs no JSON
// escaping. Doubled braces stand for single ones.
std::string payload(std::uint64_t base, const Expected& e) {
  return quorvel::format(
      R"({{"text":"{}","timestamp":"14:03:09","source":"relay","sequence_id":{},"chunk_start_time":{},)"
      R"("is_partial":{},"confidence":{},"audio_start_time":{},"audio_end_time":{},"duration":{}{}}})",
      e.text, base + e.id, e.start, e.partial, e.confidence, e.start, e.end, e.duration,
      e.speaker ? quorvel::format(R"(,"speaker":"{}")", *e.speaker) : "");
}

class RelayReaderTest : public ::testing::Test {
 protected:
  // The zone has to be set before the first update is formatted, as the timestamp is in local
  // time.
  RelayReaderTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    listener_ = harness_.handle().listen(std::string(kTranscriptUpdateEvent), [this](const std::string& p) {
      // The stop test polls payloads() from a second thread while the reader is emitting, so every
      // access to the list takes the lock.
      std::lock_guard lock(mutex_);
      payloads_.push_back(p);
    });
  }
  // The listener holds this object, and the list and mutex are destroyed before the harness, so it
  // must be removed first.
  ~RelayReaderTest() override { harness_.handle().unlisten(listener_); }

  // Plays the script to a reader; answers its result. The ids of this run
  // start at base_.
  Status read(std::vector<WsStep> steps, std::stop_token stop = {}) {
    // emplace destroys the server of the previous case, so each run gets a fresh connection and
    // script.
    server_.emplace(quorvel::testing::WsScript{.steps = std::move(steps)});
    auto ws = net::WebSocket::connect(server_->url("/api/stt/live"), {.connect_timeout = 5s});
    EXPECT_TRUE(ws) << ws.error().message;
    // EXPECT_TRUE does not leave the function, so this return keeps the failed connection from
    // being dereferenced below.
    if (!ws) return Err("no connection");
    // The counter is never reset between cases, so it is read just before the reader starts; ids
    // in the cases are offsets from it.
    base_ = NEXT_SEQUENCE_ID.load();
    return read_relay_messages(harness_.handle(), *ws, stop, kClock);
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> expected(const std::vector<Expected>& updates) const {
    std::vector<std::string> texts;
    for (const auto& e : updates) texts.push_back(payload(base_, e));
    return texts;
  }

  shell::testing::DispatchHarness harness_;
  log::ScopedCapture logs_;
  std::optional<FakeWebSocketServer> server_;
  std::uint64_t base_ = 0;
  framework::ListenerId listener_{};
  std::mutex mutex_;
  std::vector<std::string> payloads_;
};

// The rest is placed after the token array but inside the object, so it has to begin with a comma,
// as in ,"finished":true.
std::string frame(std::string tokens, std::string rest = "") {
  return R"({"tokens":[)" + tokens + "]" + rest + "}";
}

// The error is optional because an empty error text is a failure of its own and must be told apart
// from success.
struct ReaderCase {
  std::string name;
  std::vector<WsStep> steps;
  std::optional<std::string> error;  // none: success
  std::vector<Expected> updates;
};

// After each accepted frame the reader sends the open segment plus the frame's interim tokens as a
// partial update; a cut sends the closed segment as final before that. The finished flag, a 1000
// or 1011 close and a dropped connection send the open segment once more as final, without interim
// tokens: "Ab" is followed by "A". An error frame and the closes 4401 and 4503 discard it. The
// error wins over tokens and the finished flag in the same frame, so "never" is not sent.
TEST_F(RelayReaderTest, FramesToUpdates) {
  // Worked cuts: "Hi." ends at 400 and the next token starts at 1000, so 600 ms after a full stop
  // cuts, while the same gap after "Hi" does not. In the span case b joins a despite an 18000 ms
  // gap, but c would stretch the segment from 0 to 20000 ms, so it opens a new one at 19.5 s.
  // Speaker " 1 " equals the number 1 after trimming, and a blank speaker means none. A start of
  // 1500 without an end gives 1.5 for both and a duration of 0.0.
  const std::vector<ReaderCase> cases = {
      {"tokens without is_final are interim only",
       {WsStep::text(frame(R"({"text":"Hel","start_ms":0,"end_ms":500},{"text":"lo","is_final":null})")),
        WsStep::close(1000)},
       std::nullopt,
       {{0, "Hello", true, "0.0", "0.5", "0.5"}}},
      {"a 600 ms pause after a full stop cuts",
       {WsStep::text(frame(R"({"text":"Hi.","start_ms":0,"end_ms":400,"is_final":true,"speaker":1},)"
                           R"({"text":" There","start_ms":1000,"end_ms":1500,"is_final":true,"speaker":1})",
                           R"(,"finished":true)"))},
       std::nullopt,
       {{0, "Hi.", false, "0.0", "0.4", "0.4", "1.0", "1"},
        {1, " There", true, "1.0", "1.5", "0.5", "1.0", "1"},
        {2, " There", false, "1.0", "1.5", "0.5", "1.0", "1"}}},
      {"the same pause without punctuation does not cut; a clean close flushes",
       {WsStep::text(frame(R"({"text":"Hi","start_ms":0,"end_ms":400,"is_final":true},)"
                           R"({"text":" there","start_ms":1000,"end_ms":1500,"is_final":true})")),
        WsStep::close(1000)},
       std::nullopt,
       {{0, "Hi there", true, "0.0", "1.5", "1.5"}, {1, "Hi there", false, "0.0", "1.5", "1.5"}}},
      {"trailing blanks after the stop and a blank last token still cut",
       {WsStep::text(frame(R"({"text":"Hi. ","start_ms":0,"end_ms":300,"is_final":true},)"
                           R"({"text":"  ","start_ms":300,"end_ms":400,"is_final":true},)"
                           R"({"text":"Go","start_ms":1000,"end_ms":1500,"is_final":true})",
                           R"(,"finished":true)"))},
       std::nullopt,
       {{0, "Hi.   ", false, "0.0", "0.4", "0.4"},
        {1, "Go", true, "1.0", "1.5", "0.5"},
        {2, "Go", false, "1.0", "1.5", "0.5"}}},
      {"speakers: 1 and \"1\" stay, 1 to 2 and 2 to none cut; tokens without times",
       {WsStep::text(frame(R"({"text":"a","is_final":true,"speaker":1},{"text":"b","is_final":true,"speaker":" 1 "},)"
                           R"({"text":"c","is_final":true,"speaker":2},{"text":"d","is_final":true,"speaker":" "})",
                           R"(,"finished":true)"))},
       std::nullopt,
       {{0, "ab", false, "0.0", "0.0", "0.0", "1.0", "1"},
        {1, "c", false, "0.0", "0.0", "0.0", "1.0", "2"},
        {2, "d", true, "0.0", "0.0", "0.0"},
        {3, "d", false, "0.0", "0.0", "0.0"}}},
      {"a span of 20000 ms cuts without a pause",
       {WsStep::text(frame(R"({"text":"a","start_ms":0,"end_ms":1000,"is_final":true},)"
                           R"({"text":"b","start_ms":19000,"end_ms":19500,"is_final":true},)"
                           R"({"text":"c","start_ms":19500,"end_ms":20000,"is_final":true})")),
        WsStep::drop()},
       std::nullopt,
       {{0, "ab", false, "0.0", "19.5", "19.5"},
        {1, "c", true, "19.5", "20.0", "0.5"},
        {2, "c", false, "19.5", "20.0", "0.5"}}},
      {"confidences 0.5 and absent; a start without an end",
       {WsStep::text(frame(R"({"text":"x","start_ms":1500,"confidence":0.5,"is_final":true},{"text":"y"})")),
        WsStep::drop()},
       std::nullopt,
       {{0, "xy", true, "1.5", "1.5", "0.0", "0.5"}, {1, "x", false, "1.5", "1.5", "0.0", "0.5"}}},
      {"ignored frames; a frame without tokens repeats the open segment",
       {WsStep::binary("\x01\x02"), WsStep::text("not json"), WsStep::text(frame(R"({"start_ms":1})")),
        WsStep::text(R"({"tokens":[],"tokens":[]})"), WsStep::text(frame(R"({"text":"A","is_final":true})")),
        WsStep::text("{}"), WsStep::text(R"({"code":7,"other":[1]})"), WsStep::close(1011, "bye")},
       std::nullopt,
       {{0, "A", true, "0.0", "0.0", "0.0"},
        {1, "A", true, "0.0", "0.0", "0.0"},
        {2, "A", true, "0.0", "0.0", "0.0"},
        {3, "A", false, "0.0", "0.0", "0.0"}}},
      {"an empty error ends the session and drops the open segment",
       {WsStep::text(frame(R"({"text":"keep","is_final":true})")),
        WsStep::text(frame(R"({"text":"never","is_final":true})", R"(,"error":"","finished":true)"))},
       "",
       {{0, "keep", true, "0.0", "0.0", "0.0"}}},
      {"close 4401 carries its reason and drops the open segment",
       {WsStep::text(frame(R"({"text":"keep","is_final":true})")), WsStep::close(4401, "token revoked")},
       "device_unauthorized: relay refused the device token: token revoked",
       {{0, "keep", true, "0.0", "0.0", "0.0"}}},
      {"close 4503",
       {WsStep::text(frame(R"({"text":"keep","is_final":true})")), WsStep::close(4503)},
       "stt_not_provisioned",
       {{0, "keep", true, "0.0", "0.0", "0.0"}}},
      {"a dropped connection flushes the open segment",
       {WsStep::text(frame(R"({"text":"kept","is_final":true})")), WsStep::drop()},
       std::nullopt,
       {{0, "kept", true, "0.0", "0.0", "0.0"}, {1, "kept", false, "0.0", "0.0", "0.0"}}},
      {"finished with interim tokens: partial with them, final without",
       {WsStep::text(frame(R"({"text":"A","is_final":true},{"text":"b","is_final":false})",
                           R"(,"finished":true)")),
        WsStep::text(frame(R"({"text":"late","is_final":true})"))},
       std::nullopt,
       {{0, "Ab", true, "0.0", "0.0", "0.0"}, {1, "A", false, "0.0", "0.0", "0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Updates of the previous case would otherwise be compared with this one's expectations.
      std::lock_guard lock(mutex_);
      payloads_.clear();
    }
    auto result = read(c.steps);
    // An error must match word for word, and success is required where the case names none, even
    // after a dropped connection.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_EQ(payloads(), expected(c.updates));
    // Each update takes exactly one id, so a skipped frame or a discarded segment must leave no
    // gap.
    EXPECT_EQ(NEXT_SEQUENCE_ID.load(), base_ + c.updates.size());
  }
  // Only the relay's error is worth a warning.
  std::vector<std::string> warnings;
  for (const auto& record : logs_->records())
    if (record.level <= log::Level::Warn) warnings.push_back(record.target + " " + record.message);
  // The check covers the log of all cases together: ignored frames, refused closes and drops must
  // not add a warning. The quotes are empty because the reported error text was empty.
  EXPECT_EQ(warnings, std::vector<std::string>{"app_lib::stt_engine stt relay: upstream reported ''; session ends"});
}

TEST_F(RelayReaderTest, StopEndsReadingWithoutFlushing) {
  std::stop_source stop;
  // Waiting for the first update makes sure that a segment is open when the stop arrives; stopping
  // earlier would prove nothing about flushing.
  std::jthread stopper([&] {
    while (payloads().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // The script has no closing step, so the stop request is what ends the read. It counts as
  // success, yet the open segment gets no final update, unlike after a close.
  auto result = read({WsStep::text(frame(R"({"text":"open","is_final":true})"))}, stop.get_token());
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(payloads(), expected({{0, "open", true, "0.0", "0.0", "0.0"}}));
}

// The counter belongs to the process, so its first value is seen in a fresh
// one: the death-test child re-runs this test alone.
TEST(SequenceIdDeathTest, FirstUpdateOfTheProcessIsOne) {
  // The default style just forks, so the child would inherit a counter that earlier tests had
  // already advanced.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 for success. The comma in the searched text keeps
  // an id such as 10 from passing as 1, and a counter of 2 afterwards shows that it holds the next
  // free id.
  EXPECT_EXIT(
      {
        shell::testing::DispatchHarness harness;
        std::string seen;
        harness.handle().listen(std::string(kTranscriptUpdateEvent), [&](const std::string& p) { seen = p; });
        emit_relay_transcript_update(harness.handle(), {text_token("one")}, false, std::nullopt, kClock);
        std::exit(seen.find(R"("sequence_id":1,)") != std::string::npos && NEXT_SEQUENCE_ID.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EmitRelayTranscriptUpdate, NothingForNoTokensOrBlankText) {
  shell::testing::DispatchHarness harness;
  int seen = 0;
  auto id = harness.handle().listen(std::string(kTranscriptUpdateEvent), [&](const std::string&) { ++seen; });
  // Other tests in the process may have moved the counter, so only its difference is meaningful.
  const auto before = NEXT_SEQUENCE_ID.load();
  emit_relay_transcript_update(harness.handle(), {}, true, "1", kClock);
  // The two tokens join to a space and a newline, which is blank. Such an update is dropped before
  // it takes an id, so listeners see no gap in the sequence.
  emit_relay_transcript_update(harness.handle(), {text_token(" "), text_token("\n")}, false, "1",
                               kClock);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(NEXT_SEQUENCE_ID.load(), before);
  // The listener refers to a local variable that is destroyed before the harness, so it is removed
  // while both still exist.
  harness.handle().unlisten(id);
}

}  // namespace
}  // namespace quorvel::stt_engine
