// A started manager placed in the process-wide slots the way a start's
// commit fills them, and the slots emptied again when the test ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_fixture.h"
#include "stt_engine/relay_session.h"
#include "support/wait.h"

namespace quorvel::audio::testing {

// The scripted host with the capturing microphone "Mic".
inline quorvel::testing::ScopedFakeAudioHosts mic_host() {
  return quorvel::testing::ScopedFakeAudioHosts(host_with({capturing(quorvel::testing::fake_input("Mic"))}));
}

// A transcription task that takes the mixed windows until the pipeline
// closes the channel, as the unpaired relay engine does.
inline runtime::JoinHandle<void> draining_task(runtime::Receiver<AudioChunk> receiver) {
  return runtime::spawn([rx = std::move(receiver)]() mutable { stt_engine::drain_audio_until_closed(std::move(rx)); });
}

class ActiveRecording {
 public:
  // Starts `manager` on the microphone "Mic" (and no system device) and
  // fills the slots; `transcription` turns the transcription receiver into
  // the task the stop waits for (none: no task in the slot).
  using TranscriptionTask = std::function<runtime::JoinHandle<void>(runtime::Receiver<AudioChunk>)>;
  ActiveRecording(std::unique_ptr<RecordingManager> manager, TranscriptionTask transcription = draining_task,
                  bool auto_save = true) {
    auto rx = manager->start(input_device("Mic"), nullptr, auto_save);
    EXPECT_TRUE(rx) << (rx ? "" : rx.error());
    // A loaded machine can bring the first buffer late; a pause before it
    // would leave the recording without audio.
    if (rx) {
      EXPECT_TRUE(quorvel::testing::wait_until([&] { return manager->state()->has_captured_audio(); },
                                               std::chrono::seconds(30)));
    }
    if (rx && transcription) {
      std::lock_guard lock(TRANSCRIPTION_TASK.mutex);
      TRANSCRIPTION_TASK.value = transcription(std::move(*rx));
    } else if (rx) {
      receiver_ = std::move(*rx);
    }
    {
      std::lock_guard lock(RECORDING_MANAGER.mutex);
      RECORDING_MANAGER.value = std::move(manager);
    }
    IS_RECORDING.store(true);
  }
  ~ActiveRecording() {
    IS_RECORDING.store(false);
    std::unique_ptr<RecordingManager> left;
    {
      std::lock_guard lock(RECORDING_MANAGER.mutex);
      left = std::move(RECORDING_MANAGER.value);
    }
    {
      std::lock_guard lock(TRANSCRIPTION_TASK.mutex);
      TRANSCRIPTION_TASK.value.reset();
    }
    {
      std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mutex);
      TRANSCRIPT_LISTENER_ID.value.reset();
    }
    set_recording_control_settings({});
  }
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;

 private:
  std::optional<runtime::Receiver<AudioChunk>> receiver_;
};

}  // namespace quorvel::audio::testing
