// Starts recordings through the dispatcher: an application with the store
// plugin over a temporary home, the start's settings registered (recordings
// under that home), the emitted events kept, and a stand-in for the stop
// that empties the slots again.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_fixture.h"
#include "audio/recordings_home.h"
#include "audio/vad.h"
#include "platform/keychain.h"

namespace quorvel::audio::testing {

// The stop's share of the slots, in its order: the listener, the manager
// (capture stopped, pipeline drained), the transcription task; then the flag.
inline void end_recording(const framework::AppHandle& app) {
  std::optional<framework::ListenerId> listener;
  {
    std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mutex);
    listener = std::exchange(TRANSCRIPT_LISTENER_ID.value, std::nullopt);
  }
  if (listener) app.unlisten(*listener);
  std::unique_ptr<RecordingManager> manager;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    manager = std::move(RECORDING_MANAGER.value);
  }
  if (manager) manager->stop_streams_with_flush();
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(TRANSCRIPTION_TASK.mutex);
    task = std::exchange(TRANSCRIPTION_TASK.value, std::nullopt);
  }
  if (task) {
    EXPECT_TRUE(task->join_for(std::chrono::seconds(60)));
  }
  manager.reset();
  IS_RECORDING.store(false);
}

inline constexpr std::chrono::seconds kStartReplyLimit{120};

struct RecordingStartFixture {
  RecordingStartFixture() {
    // Not paired: the transcription task drains without asking a keyring.
    EXPECT_EQ(setenv(platform::kKeychainVariable, "memory", 1), 0);
    end_recording(app());
    // A first start loads the speech-detection runtime: slow on a loaded machine.
    home.harness.set_reply_limit(kStartReplyLimit);
    RecordingStartSettings settings;
    settings.manager.saver.finalize_pause = std::chrono::milliseconds(0);
    settings.manager.saver.checkpoints.checkpoint_seconds = 1;
    settings.manager.saver.recordings_folder = [root = recordings()] { return root; };
    app().manage(std::move(settings));
    // The store is shared with the sink: the saver's task is not joined by
    // the stand-in stop and may still report a failed checkpoint while the
    // fixture is torn down (its folder goes with the home).
    app().add_event_sink([events = events](const std::string& event, const std::string& payload) {
      std::lock_guard lock(events->mutex);
      events->list.push_back(event + " " + payload);
    });
  }
  ~RecordingStartFixture() { end_recording(app()); }

  framework::AppHandle app() const { return home.harness.handle(); }
  shell::testing::Reply call(const std::string& command, const std::string& payload) {
    return home.harness.call(command, payload);
  }
  std::filesystem::path recordings() const { return home.root.path() / "recordings"; }

  std::vector<std::string> emitted(const std::string& event) {
    std::lock_guard lock(events->mutex);
    std::vector<std::string> payloads;
    for (const auto& e : events->list)
      if (e.starts_with(event + " ")) payloads.push_back(e.substr(event.size() + 1));
    return payloads;
  }

  struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
  };

  FfmpegStandIn ffmpeg;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  RecordingsHome home;  // last: its application goes before the events it feeds
};

}  // namespace quorvel::audio::testing
