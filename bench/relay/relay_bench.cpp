// The live session's cost per 600 ms window (28,800 samples): converting to
// 16-bit PCM plus one binary frame to a fake relay on loopback, beside a bare
// send of the same 57,600 bytes; then three hours of windows through a whole
// session, for the growth of the resident set. Pinned to one core.
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "framework/app.h"
#include "net/websocket.h"
#include "stt_engine/relay_session.h"
#include "support/fake_relay.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

// Two benchmarks send windows over one shared connection to a fake relay in this process, one
// converting the samples first and one sending ready bytes, and the reporter compares their times.
// Afterwards a separate relay and a whole session take three hours of windows, while the resident
// size is read early on and at the end. A window is 0.6 s at 48,000 samples per second.
constexpr std::size_t kWindow = 28800;
constexpr double kWindowSeconds = 0.6;
// Multiplying by 10 and dividing by 6 divides by 0.6 in whole numbers: 108,000 / 6.
constexpr std::size_t kThreeHours = 3 * 3600 * 10 / 6;  // 18,000 windows
constexpr const char* kKey = "vdvt_bench";

// 220 Hz over 0.6 s is exactly 132 cycles, so the same window repeated makes a continuous tone.
std::vector<float> window() {
  std::vector<float> out(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i)
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 48000));
  return out;
}

// The relay is declared first because connecting needs its address; it is also destroyed after the
// socket.
struct Connection {
  testing::FakeRelay relay{{.key = kKey, .keep_payloads = false}};
  net::WebSocket ws = [this] {
    auto connected = net::WebSocket::connect(
        stt_engine::relay_live_url(relay.base_url()),
        {.headers = {{std::string(stt_engine::kRelayKeyHeader), kKey}}, .connect_timeout = 5s});
    bench::check(connected.has_value(), "connecting to the fake relay");
    bench::check(connected->send_text("{}").has_value(), "sending the config");
    return std::move(*connected);
  }();
};

Connection& connection() {
  static Connection c;
  return c;
}

void BM_SessionWindow(benchmark::State& state) {
  const std::vector<float> samples = window();
  auto& ws = connection().ws;
  for (auto _ : state) {
    // The conversion and its new buffer are inside the timed loop on purpose: they are the cost
    // that the bare send lacks.
    std::vector<std::uint8_t> pcm = stt_engine::pcm16_from_f32(samples);
    auto sent = ws.send_binary({reinterpret_cast<const char*>(pcm.data()), pcm.size()});
    bench::check(sent.has_value(), "sending a window");
  }
}

void BM_BareSend(benchmark::State& state) {
  const std::string bytes(kWindow * 2, '\x11');
  auto& ws = connection().ws;
  for (auto _ : state) {
    auto sent = ws.send_binary(bytes);
    bench::check(sent.has_value(), "sending bytes");
  }
}

BENCHMARK(BM_SessionWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSend)->Unit(benchmark::kMicrosecond);

// Returns the kernel's own figure in KiB, or 0 if the line isn't found.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Three hours of windows through relay_stt_session; the producer keeps at
// most a few windows queued, as the pipeline does at real speed.
long rss_growth_over_three_hours() {
  bench::Folder folder;
  framework::AppConfig config;
  config.identifier = "ai.vindrel.quorvel.bench";
  config.product_name = "Quorvel";
  config.app_data_dir = folder.path();
  config.ipc_port = 0;
  auto app = framework::Builder().build(config);
  bench::check(app.has_value(), "building the app");
  auto handle = app->handle();

  // Payloads kept by the relay would count as growth, as it lives in this process: 18,000 windows
  // of 57,600 bytes are about 1 GB.
  testing::FakeRelay relay({.key = kKey, .after_end = {testing::FakeRelay::finished()}, .keep_payloads = false});
  auto [tx, rx] = runtime::channel<audio::AudioChunk>();
  auto session = runtime::spawn([handle, base = relay.base_url(), rx = std::make_shared<stt_engine::AudioReceiver>(
                                                                     std::move(rx))]() mutable {
    return stt_engine::relay_stt_session(handle, {base, kKey}, std::move(*rx));
  });
  const std::vector<float> samples = window();
  long before = 0;
  // Before window 100 is sent, the wait is for 98 frames: the config, the header and 96 windows.
  // So at most four earlier windows are still unread, and a queue can't pile up and pass for
  // growth.
  for (std::size_t i = 0; i < kThreeHours; ++i) {
    // Frames so far: the config, the header and i - 4 windows.
    if (i >= 4) bench::check(relay.wait_for_frames(i - 2, 10s), "the relay reading the windows");
    // The first 100 windows let buffers reach their working size, so the growth covers the
    // remaining 17,900.
    if (i == 100) before = rss_kib();
    tx.send(audio::AudioChunk{.data = samples, .sample_rate = 48000});
  }
  // Giving up the sender ends the audio. It must come before join(), which waits for the session
  // to return.
  tx = {};
  auto outcome = session.join();
  bench::check(outcome.has_value() && outcome->has_value(), "the three-hour session");
  long after = rss_kib();
  return after - before;
}

class Reporter : public bench::TimesReporter {
 public:
  void summary() const {
    std::printf("\n");
    print_ratio("pcm16_from_f32 + one frame vs a bare send_binary of 57,600 bytes", "BM_SessionWindow",
                "BM_BareSend", 1.5);
    // The time is taken as microseconds, the unit registered above. At 60 us a window runs at
    // 10,000x real time; the target of 1000x allows 600 us. The check also avoids dividing by zero
    // when there is no time.
    const double us = time_of("BM_SessionWindow");
    if (us > 0)
      std::printf("session cost per 600 ms window: %.1f us = %.0fx real time  (target at least 1000x) %s\n", us,
                  kWindowSeconds * 1e6 / us, kWindowSeconds * 1e6 / us >= 1000 ? "met" : "MISSED");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Pinning comes before any relay or session is started, because new threads inherit the mask;
  // both ends of the connection then share this core.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();

  // Spread over 17,900 windows, 10,240 KiB is about 586 bytes each, so even a small leak per
  // window would miss the target.
  long growth = rss_growth_over_three_hours();
  std::printf("RSS growth over three hours of windows: %ld KiB  (target below 10240 KiB) %s\n", growth,
              growth < 10240 ? "met" : "MISSED");
  return 0;
}
