/*
 * Runs the live relay engine against a fake relay and checks what a session leaves behind in
 * RelayHealth, the log and the session context. Audio enters through a channel whose closing marks
 * the end of the recording, and the engine drains it even when no session can be opened. The
 * fixture attaches a log sink that notes the health at the moment the engine warns, which shows
 * that the health is set before the warning is written. That sink is removed again when the
 * fixture goes.
 */
#include "stt_engine/relay_engine.h"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "stt_engine/relay_fixture.h"
#include "stt_engine/session_context.h"
#include "stt_engine/relay_commands.h"
#include "support/fake_relay.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::stt_engine {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeRelay;
using quorvel::testing::RelayScript;
using quorvel::testing::WsStep;

constexpr const char* kEngineKey = "vdvt_engine_key";

// Notes RelayHealth as it stands when each engine warning is written.
class HealthAtWarning : public log::Sink {
 public:
  // Keeps the engine's own warnings; upstream warnings would upset the count of one per failed
  // session.
  void write(const log::Record& record) override {
    if (record.level != log::Level::Warn || !record.message.starts_with("stt relay:") ||
        record.message.starts_with("stt relay: upstream"))  // the reader's own
      return;
    // The engine can run on a task of its own and log from there, so the list is guarded against a
    // test reading it.
    std::lock_guard lock(mutex_);
    seen_.push_back(relay_health());
  }
  std::vector<RelayHealth> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RelayHealth> seen_;
};

class RelayEngineTest : public testing::RelayFixture {
 protected:
  RelayEngineTest() {
    // Limits a loaded machine stays well within; the finish-timeout case
    // shortens its own.
    handle().manage(RelaySessionSettings{.connect_timeout = 10s, .finish_wait = 10s, .failed_send_wait = 10s});
    log::add_sink(health_);
  }
  ~RelayEngineTest() override { log::remove_sink(health_); }

  void pair(const FakeRelay& relay) { ASSERT_TRUE(save_relay_config(handle(), relay.base_url(), kEngineKey, "", "")); }

  // Queues the windows and one empty chunk, then drops the sender before the engine starts on this
  // same thread. Without the drop the engine would wait for more audio and not return. The empty
  // chunk is counted too, so run_engine(3) is reported as 4 chunks.
  void run_engine(std::size_t chunks) {
    auto [tx, rx] = runtime::channel<audio::AudioChunk>();
    for (std::size_t i = 0; i < chunks; ++i) tx.send(audio::AudioChunk{.data = {0.1f, 0.2f}, .sample_rate = 48000});
    tx.send(audio::AudioChunk{});
    tx = {};
    run_relay_engine(handle(), std::move(rx));
  }

  std::shared_ptr<HealthAtWarning> health_ = std::make_shared<HealthAtWarning>();
};

// The session context must be consumed although nothing was sent, or it would carry over into the
// next recording.
TEST_F(RelayEngineTest, NotPairedDrainsEverythingAndKeepsTheHealth) {
  FakeRelay relay({.key = kEngineKey});
  set_relay_health(RelayHealth::degraded);
  stt_set_session_context({"Acme"}, "");
  run_engine(3);
  EXPECT_EQ(relay.connections(), 0u);
  EXPECT_EQ(relay_health(), RelayHealth::degraded);
  EXPECT_FALSE(take_session_context());
  EXPECT_TRUE(logged(logs_, "stt: not paired — recording continues, transcription queues until pairing"));
  EXPECT_TRUE(logged(logs_, "stt: recording ended; 4 live chunk(s) not transcribed"));
}

// Pairing comes first, because saving needs the keychain that is then made to fail. A storage
// problem says nothing about the device, so device_unauthorized stays.
TEST_F(RelayEngineTest, UnreachableKeychainDrainsAndKeepsTheHealth) {
  FakeRelay relay({.key = kEngineKey});
  pair(relay);
  set_relay_health(RelayHealth::device_unauthorized);
  stt_set_session_context({"Acme"}, "");
  keychain().fail_with(testing::kUnreachable);
  run_engine(2);
  EXPECT_EQ(relay.connections(), 0u);
  EXPECT_EQ(relay_health(), RelayHealth::device_unauthorized);
  EXPECT_FALSE(take_session_context());
  EXPECT_TRUE(logged(logs_, "stt: OS credential storage unavailable ("));
  EXPECT_TRUE(logged(logs_, "transcription queues until the keychain is accessible"));
  EXPECT_TRUE(logged(logs_, "stt: recording ended; 3 live chunk(s) not transcribed"));
}

TEST_F(RelayEngineTest, SessionOutcomesBecomeTheHealth) {
  struct Case {
    const char* name;
    RelayScript script;
    RelayHealth health;
    std::string warning;  // empty: none
  };
  const std::string not_provisioned =
      "stt relay: transcription isn't configured on the Vorlis server (stt_not_provisioned); recording unaffected — "
      "transcription runs once the server is provisioned";
  const std::string unauthorized =
      "stt relay: the Vorlis server refused this device's credential mid-session (revoked?); recording unaffected — "
      "disconnect and pair again with a new code";
  std::vector<Case> cases;
  cases.push_back({"4503", {.key = kEngineKey, .after_end = {FakeRelay::close(4503)}}, RelayHealth::stt_not_provisioned,
                   not_provisioned});
  // Both words occur in one error, with device_unauthorized in front; stt_not_provisioned must win
  // all the same.
  cases.push_back({"both words",
                   {.key = kEngineKey, .after_end = {FakeRelay::error("device_unauthorized, then stt_not_provisioned")}},
                   RelayHealth::stt_not_provisioned, not_provisioned});
  cases.push_back({"4401 mid-session", {.key = kEngineKey, .during = {FakeRelay::close(4401, "revoked")}},
                   RelayHealth::device_unauthorized, unauthorized});
  cases.push_back({"connect failure", {.key = kEngineKey, .reject_status = 500}, RelayHealth::degraded,
                   "stt relay: live session degraded (relay connect failed: "});
  // This script has no final step, so the session runs into finish_wait, cut to 300 ms below. The
  // 30s in the text does not follow that setting.
  cases.push_back({"finish timeout", {.key = kEngineKey}, RelayHealth::degraded,
                   "stt relay: live session degraded (relay finish timeout (30s) — catch-up will transcribe the saved "
                   "audio); recording unaffected — transcription will catch up from the saved audio"});
  cases.push_back({"success", {.key = kEngineKey, .after_end = {FakeRelay::finished()}}, RelayHealth::ready, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    // The sink collects across the cases, so a case is judged by what it adds.
    const auto before = health_->seen().size();
    handle().try_state<RelaySessionSettings>()->finish_wait = c.name == std::string("finish timeout") ? 300ms : 10s;
    FakeRelay relay(std::move(c.script));
    pair(relay);
    run_engine(2);
    // Holds for the case rejected with 500 as well: the attempt counts as a connection and is not
    // repeated.
    EXPECT_EQ(relay.connections(), 1u);
    EXPECT_EQ(relay_health(), c.health);
    auto seen = health_->seen();
    if (c.warning.empty()) {
      EXPECT_EQ(seen.size(), before);
      EXPECT_FALSE(logged(logs_, "stt relay: live session degraded"));
    } else {
      EXPECT_TRUE(logged(logs_, c.warning));
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), c.health);  // written before the warning
    }
    EXPECT_FALSE(logged(logs_, kEngineKey));
  }
}

// The relay goes away while the recording runs: the status says so from
// then on, not only after the stop.
TEST_F(RelayEngineTest, ARelayLostMidRecordingIsReportedWhileTheRecordingRuns) {
  // Close code 1000 is a normal closure, yet coming before the recording ends it still makes the
  // session degraded.
  FakeRelay relay({.key = kEngineKey, .during = {WsStep::receive(), WsStep::receive(), FakeRelay::close(1000)}});
  pair(relay);
  auto [tx, rx] = runtime::channel<audio::AudioChunk>();
  // Captures are const inside a plain lambda, so the receiver is held through a shared_ptr, whose
  // target can still be moved from.
  auto engine = runtime::spawn([app = handle(), rx = std::make_shared<AudioReceiver>(std::move(rx))] {
    run_relay_engine(app, std::move(*rx));
  });
  const audio::AudioChunk window{.data = {0.1f, 0.2f}, .sample_rate = 48000};
  tx.send(window);
  ASSERT_TRUE(relay.wait_until_ended(10s));
  // The loss shows up as a failed send, so each poll supplies another window.
  EXPECT_TRUE(quorvel::testing::wait_until([&] {
    tx.send(window);  // the recording goes on, a window at a time
    return relay_health() == RelayHealth::degraded;
  }));
  auto status = stt_engine_status(handle());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.reason, "paired; last live session degraded \u2014 transcription queues to catch-up");
  // The health is set before the warning, so the line may not be there yet when the first wait
  // ends.
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] { return logs_->contains("stt relay: live session degraded (audio send failed: "); }))
      << logs_->text();
  EXPECT_FALSE(logged(logs_, "stt: recording ended;"));  // the stop is still to come

  // Dropping the sender is the stop. The engine is joined before the warnings are counted, so a
  // late one cannot be missed.
  tx = {};
  ASSERT_TRUE(engine.join_for(10s));
  EXPECT_EQ(health_->seen().size(), 1u);  // one warning for the session
  EXPECT_TRUE(logged(logs_, "stt: recording ended;"));
}

}  // namespace
}  // namespace quorvel::stt_engine
