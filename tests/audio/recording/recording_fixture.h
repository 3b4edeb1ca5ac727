// A recording manager on the scripted audio host: capturing endpoints, a
// stand-in ffmpeg, a temporary recordings folder and an app whose events are
// kept.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ffmpeg_standin.h"
#include "audio/recording/recording_manager.h"
#include "audio/shared_devices.h"
#include "audio/vad.h"
#include "shell/dispatch_harness.h"
#include "support/fake_audio_host.h"
#include "support/temp_dir.h"

namespace quorvel::audio::testing {

// An endpoint whose stream delivers 10 ms of stereo samples every 10 ms.
inline quorvel::testing::FakeEndpoint capturing(quorvel::testing::FakeEndpoint endpoint) {
  endpoint.stream.buffers = {quorvel::testing::sample_bytes(std::vector<float>(960, 0.2f))};
  endpoint.stream.interval = std::chrono::milliseconds(10);
  endpoint.stream.repeat = true;
  return endpoint;
}

// Endpoints on the host the device list and the streams use.
inline quorvel::testing::FakeAudioHosts::Script host_with(std::vector<quorvel::testing::FakeEndpoint> endpoints) {
  quorvel::testing::FakeAudioHosts::Script script;
  script.windows.endpoints = std::move(endpoints);
  return script;
}

struct RecordingFixture {
  RecordingFixture() {
    harness.handle().add_event_sink([this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.push_back(event + " " + payload);
    });
  }

  RecordingManagerSettings settings() const {
    RecordingManagerSettings s;
    s.reconnect_delay = std::chrono::milliseconds(10);
    s.saver.finalize_pause = std::chrono::milliseconds(0);
    s.saver.checkpoints.checkpoint_seconds = 1;
    s.saver.recordings_folder = [root = recordings.path()] { return root / "brannoc-recordings"; };
    s.saver.unsaved_audio_folder = [root = recordings.path()] { return root / "unsaved-recordings"; };
    return s;
  }

  std::unique_ptr<RecordingManager> manager(RecordingManagerSettings s) {
    auto m = RecordingManager::create(std::move(s));
    m->recording_saver().set_meeting_name("Sync");
    m->state()->set_error_callback([app = harness.handle()](AudioError e) { emit_recording_error(app, e); });
    return m;
  }
  std::unique_ptr<RecordingManager> manager() { return manager(settings()); }

  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }

  FfmpegStandIn ffmpeg;
  quorvel::testing::TempDir recordings{"recordings"};
  shell::testing::DispatchHarness harness;
  std::mutex mutex;
  std::vector<std::string> events;
};

}  // namespace quorvel::audio::testing
