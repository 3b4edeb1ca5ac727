/*
 * Starts recordings, with the stored device preferences or with named devices, and serves device
 * events, reconnects and transcript storage while one runs. Both starts take the start lock,
 * settle the devices, prepare the manager's error reporting, start it and give it to commit, which
 * publishes the manager, then IS_RECORDING, then the transcription task and the listener. A start
 * that fails before commit returns with the manager still local, so none of these globals has
 * changed. RECORDING_MANAGER is reached under its mutex, which the device queries hold while they
 * use the manager. The commands at the end wrap the starts with logging and a notification.
 */
#include "audio/recording/recording_commands.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/device_monitor.h"
#include "audio/devices/discovery.h"
#include "audio/playback_monitor.h"
#include "audio/recording/common.h"
#include "audio/recording/recording_stop.h"
#include "base/debug_quote.h"
#include "base/log.h"
#include "base/time.h"
#include "config/recording_preferences.h"
#include "stt_engine/relay_engine.h"
#include "stt_engine/relay_reader.h"
#include "stt_engine/transcript_update.h"

namespace quorvel::audio {
namespace {
// Log target of the command wrappers at the end; the other functions log under
// kRecordingCommandsTarget.
constexpr const char* kShellTarget = "app_lib";

// Without registered settings the answer is a default-constructed one, so clock and emit_started
// can be empty and are tested before they are called.
RecordingStartSettings start_settings(const framework::AppHandle& app) {
  if (auto registered = app.try_state<RecordingStartSettings>()) return *registered;
  return {};
}

// The result is never null; elsewhere a null SharedDevice means that no device was chosen.
SharedDevice share(AudioDeviceInfo device) { return std::make_shared<const AudioDeviceInfo>(std::move(device)); }

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Waits for the start lock and refuses while a recording is active; the
// guard is held until the commit or the failure.
Result<RecordingStartGuard> lock_idle_start() {
  // The lock comes before the flag is read. Of two starts at once, the second waits here until
  // commit has set IS_RECORDING and let go of the guard, then reads true and refuses. Reading the
  // flag first would let both see false.
  RecordingStartGuard guard = acquire_recording_start_lock();
  bool recording = IS_RECORDING.load();
  log::info(kRecordingCommandsTarget, "🔍 IS_RECORDING state check: {}", bool_text(recording));
  if (recording) return Err("Recording already in progress");
  return guard;
}

// The recording's errors in the order the page may hear them: a stream can
// fail while the start still runs, and a page told of an error of a
// recording it was not told started has nothing to place it on. Until the
// commit has emitted "recording-started" they are held; then they go out in
// the order they came, and every later one at once. The lock is held while
// telling, so one reported meanwhile waits for those held before it. A
// start that fails drops them with the manager; its answer says why.
class StartedGate {
 public:
  // Takes a closure rather than an error because the call may run much later, so the closure must
  // own copies of what it uses. With errors A and B told before open and C after it, the order out
  // is A, B, C. The closure runs under mutex_, so it must not call tell or open on the same gate
  // itself.
  void tell(std::function<void()> emit) {
    std::lock_guard lock(mutex_);
    if (open_) {
      emit();
    } else {
      held_.push_back(std::move(emit));
    }
  }
  // Called by commit once the emit of "recording-started" was tried, whether or not it worked.
  // Clearing held_ also frees the app handles and errors the closures captured.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& emit : held_) emit();
    held_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  // Filled only while open_ is false; once the gate is open it stays empty.
  std::vector<std::function<void()>> held_;
};

// Names the meeting and has every reported AudioError, and the saver's
// failures, emitted as "recording-error" once the gate, which the commit
// opens, lets them.
std::shared_ptr<StartedGate> prepare_manager(RecordingManager& manager, const framework::AppHandle& app,
                                             const RecordingStartSettings& settings,
                                             const std::optional<std::string>& meeting_name) {
  // A given name is used as it is, even an empty one; only a missing name gets the default, and
  // settings.clock can fix the time it is built from.
  std::string name = meeting_name ? *meeting_name
                                  : default_meeting_name(settings.clock ? settings.clock()
                                                                        : std::chrono::system_clock::now());
  manager.recording_saver().set_meeting_name(std::move(name));
  auto gate = std::make_shared<StartedGate>();
  // Must be set before manager->start, or an error raised during the start would bypass the gate.
  // The callback shares ownership of the gate, which therefore outlives the start function's own
  // pointer for as long as the callback exists.
  manager.state()->set_error_callback(
      [app, gate](AudioError error) { gate->tell([app, error] { emit_recording_error(app, error); }); });
  manager.recording_saver().set_error_reporter(
      [app, gate](const std::string& message) { gate->tell([app, message] { emit_recording_error(app, message); }); });
  return gate;
}

// The place in "devices" tells the source: microphone first, system audio second. The start with
// default devices passes fixed labels, the one with named devices passes the strings it worked out
// from the devices in use.
json::Value recording_started_payload(std::string message, std::string microphone, std::string system) {
  return json::Value(json::Object{{"devices", json::Array{std::move(microphone), std::move(system)}},
                                  {"message", std::move(message)}});
}

// The last step of both starts. Nothing here undoes the recording: once
// the manager is stored the start answers success.
void commit(const framework::AppHandle& app, const RecordingStartSettings& settings,
            std::unique_ptr<RecordingManager> manager, runtime::Receiver<AudioChunk> transcription,
            std::optional<RecordingStartGuard> guard, StartedGate& errors, const json::Value& payload,
            const char* success_line) {
  // Both are fetched now because the manager is moved away below and the local pointer is null
  // afterwards. Sharing them lets the listener and the watch on a self-stop work without locking
  // RECORDING_MANAGER.
  std::shared_ptr<RecordingSaver> saver = manager->shared_recording_saver();
  std::shared_ptr<RecordingState> state = manager->state();
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    // An earlier manager is destroyed first, under the lock, so no caller that takes the mutex can
    // meet it or a half-replaced value.
    RECORDING_MANAGER.value.reset();
    RECORDING_MANAGER.value = std::move(manager);
  }
  log::info(kRecordingCommandsTarget, "🔍 Setting IS_RECORDING to true");
  // Set after the manager is stored, so that code that sees true does not run ahead of the manager
  // it expects. It must also precede the guard's release, or a start waiting for the lock would
  // read false and go on.
  IS_RECORDING.store(true);
  guard.reset();

  // The receiver is moved into the task, which becomes its only owner; moving it on out of the
  // capture is why the lambda is mutable.
  auto task = runtime::spawn([app, rx = std::move(transcription)]() mutable {
    stt_engine::run_relay_engine(app, std::move(rx));
  });
  {
    std::lock_guard lock(TRANSCRIPTION_TASK.mutex);
    TRANSCRIPTION_TASK.value = std::move(task);
  }
  // The listener gets this recording's saver directly, so its transcripts do not depend on which
  // manager the global holds when an event comes.
  framework::ListenerId listener = register_transcript_listener(app, std::move(saver));
  {
    std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mutex);
    TRANSCRIPT_LISTENER_ID.value = listener;
    log::info(kRecordingCommandsTarget, "✅ Transcript-update event listener registered for history persistence");
  }
  // A registered emit_started replaces the app's own event. Both give a Status, so a failure is
  // handled the same way.
  Status emitted = settings.emit_started ? settings.emit_started(app, payload)
                                         : app.emit_value(kRecordingStartedEvent, payload);
  // The microphone is live by now: answering a failure would leave a
  // recording the front end believes never started.
  if (!emitted) log::error(kRecordingCommandsTarget, "Failed to emit recording-started: {}", emitted.error());
  // The errors of the start, before the stop they may have caused.
  errors.open();
  // Once the page knows the recording: a state that stops itself, also one
  // that already has, has the recording stopped as the user's stop does.
  stop_when_stopped_by_itself(app, state);
  // Also after a failed emit: the recording runs, and the tray shows it.
  request_tray_refresh(app);
  log::info(kRecordingCommandsTarget, "{}", success_line);
}

}  // namespace

// Does nothing when no hooks are registered or the refresh hook is empty, so callers need no
// check.
void request_tray_refresh(const framework::AppHandle& app) {
  if (auto hooks = app.try_state<RecordingShellHooks>(); hooks && hooks->refresh_tray) hooks->refresh_tray(app);
}

// A missing hook counts as success: an error means that a hook was there and failed. An absent
// meeting name is handed on as absent, not replaced by the default one.
Status show_recording_started_notification(const framework::AppHandle& app, std::optional<std::string> meeting_name) {
  auto hooks = app.try_state<RecordingShellHooks>();
  if (!hooks || !hooks->show_started_notification) return Ok();
  return hooks->show_started_notification(app, std::move(meeting_name));
}

// Uses local time with hyphens between the time's parts: a start at 14:05:07 ends the name in
// "_14-05-07". Two starts within the same second get the same name.
std::string default_meeting_name(std::chrono::system_clock::time_point at) {
  return "Meeting " + time::format_local(at, "%Y-%m-%d_%H-%M-%S");
}

// The microphone is required and the system audio is optional: without a microphone the start
// fails, without system audio it goes on with a null device. For each, the preferred device is
// tried first and the default second.
Status start_recording_with_default_devices(const framework::AppHandle& app, std::optional<std::string> meeting_name) {
  log::info(kRecordingCommandsTarget, "Starting recording with default devices, meeting: {}",
            debug_optional(meeting_name));
  // The guard is declared before the manager, so on an early return it is destroyed after it: a
  // failed recording is torn down before the next start can get the lock.
  RecordingStartGuard guard = TRY(lock_idle_start());
  log::info(kRecordingCommandsTarget, "stt: relay engine pending; recording proceeds, transcription will queue");
  log::info(kRecordingCommandsTarget, "🚀 Starting async recording initialization");
  const RecordingStartSettings settings = start_settings(app);
  auto manager = RecordingManager::create(settings.manager);
  config::RecordingPreferences preferences = config::load_recording_preferences(app);
  log::info(kRecordingCommandsTarget,
            "📋 Loaded recording preferences: auto_save={}, preferred_mic={}, preferred_system={}",
            bool_text(preferences.auto_save), debug_optional(preferences.preferred_mic_device),
            debug_optional(preferences.preferred_system_device));

  SharedDevice microphone;
  if (!preferences.preferred_mic_device) {
    log::info(kRecordingCommandsTarget, "🎤 No microphone preference set, using system default");
    auto device = default_input_device();
    if (!device) {
      log::error(kRecordingCommandsTarget, "❌ No default microphone available");
      return Errf("No microphone device available: {}", device.error());
    }
    log::info(kRecordingCommandsTarget, "✅ Using default microphone: '{}'", device->name);
    microphone = share(std::move(*device));
  } else {
    const std::string& preferred = *preferences.preferred_mic_device;
    log::info(kRecordingCommandsTarget, "🎤 Attempting to use preferred microphone: '{}'", preferred);
    // The fallback below covers only a preference that parse_audio_device rejects. Once it parses,
    // the device goes to manager->start as it is.
    if (auto parsed = parse_audio_device(preferred)) {
      log::info(kRecordingCommandsTarget, "✅ Using preferred microphone: '{}'", parsed->name);
      microphone = share(std::move(*parsed));
    } else {
      log::warn(kRecordingCommandsTarget, "⚠️ Preferred microphone '{}' not available: {}", preferred,
                parsed.error());
      log::warn(kRecordingCommandsTarget, "   Falling back to system default microphone...");
      auto device = default_input_device();
      // With both choices gone the start ends here. The answer carries the default device's error;
      // the reason the preferred one was rejected is only in the log.
      if (!device) {
        log::error(kRecordingCommandsTarget, "❌ No microphone available (preferred and default both failed)");
        return Errf(
            "No microphone device available. Preferred device '{}' not found, and default microphone unavailable: {}",
            preferred, device.error());
      }
      log::info(kRecordingCommandsTarget, "✅ Using default microphone: '{}'", device->name);
      microphone = share(std::move(*device));
    }
  }

  // Stays null when neither choice works, which the start below receives as a recording without
  // system audio.
  SharedDevice system;
  // Sets `system` only on success and otherwise just warns. The flag changes the wording of the
  // warning, not what is done.
  auto use_default_system = [&](bool after_preferred) {
    auto device = default_output_device();
    if (device) {
      log::info(kRecordingCommandsTarget, "✅ Using default system audio: '{}'", device->name);
      system = share(std::move(*device));
      return;
    }
    if (after_preferred) {
      log::warn(kRecordingCommandsTarget, "⚠️ No system audio available (preferred and default both failed): {}",
                device.error());
    } else {
      log::warn(kRecordingCommandsTarget, "⚠️ No default system audio available: {}", device.error());
    }
    log::warn(kRecordingCommandsTarget, "   Recording will continue with microphone only");
  };
  if (!preferences.preferred_system_device) {
    log::info(kRecordingCommandsTarget, "🔊 No system audio preference set, using system default");
    use_default_system(false);
  } else {
    const std::string& preferred = *preferences.preferred_system_device;
    log::info(kRecordingCommandsTarget, "🔊 Attempting to use preferred system audio: '{}'", preferred);
    if (auto parsed = parse_audio_device(preferred)) {
      log::info(kRecordingCommandsTarget, "✅ Using preferred system audio: '{}'", parsed->name);
      system = share(std::move(*parsed));
    } else {
      log::warn(kRecordingCommandsTarget, "⚠️ Preferred system audio '{}' not available: {}", preferred,
                parsed.error());
      log::warn(kRecordingCommandsTarget, "   Falling back to system default...");
      use_default_system(true);
    }
  }

  // Has to come before manager->start: from here on errors are caught and held until commit opens
  // the gate.
  auto errors = prepare_manager(*manager, app, settings, meeting_name);
  auto transcription = manager->start(microphone, system, preferences.auto_save);
  // Returning here destroys the manager and the gate's held errors with it, so the page hears of
  // the failure through this answer alone.
  if (!transcription) return Errf("Failed to start recording: {}", transcription.error());
  // The receiver, the guard and the manager all change owner here; none of the three may be used
  // in this function afterwards.
  commit(app, settings, std::move(manager), std::move(*transcription), std::move(guard), *errors,
         recording_started_payload("Recording started successfully", "Default Microphone", "Default System Audio"),
         "✅ Recording started successfully with async-first approach");
  return Ok();
}

Result<ActiveAudioOutput> get_active_audio_output() {
  auto output = get_audio_output_info();
  if (!output) return Errf("Failed to get audio output info: {}", output.error());
  return std::move(*output);
}

// Hands over at most one event per call, so the page has to keep asking. An empty answer means
// either that no recording is held or that no event was waiting; the two look the same to the
// caller.
std::optional<AudioDeviceEvent> poll_audio_device_events() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return std::nullopt;
  auto event = RECORDING_MANAGER.value->poll_device_event();
  if (!event) return std::nullopt;
  log::info(kRecordingCommandsTarget, "📱 Device event polled: {}", debug_text(*event));
  return device_event_to_response(std::move(*event));
}

// Without a recording the answer is a default-constructed status, not an error.
ReconnectionStatus get_reconnection_status() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  ReconnectionStatus status;
  if (!RECORDING_MANAGER.value) return status;
  const auto& state = RECORDING_MANAGER.value->state();
  // The pair can be present with a null device, so both are tested before the name is read. The
  // name and the is_reconnecting flag come from two separate calls; read each for itself rather
  // than inferring one from the other.
  if (auto device = state->get_reconnecting_device(); device && device->first) {
    status.disconnected_device = DisconnectedDevice{device->first->name, std::string(debug_name(device->second))};
  }
  status.is_reconnecting = state->is_reconnecting();
  return status;
}

// Accepts exactly "Microphone" and "SystemAudio"; another spelling, also one in other case, is an
// error before any lock is taken. False in the answer means the device was not available, while an
// error means the attempt could not be made or failed.
Result<bool> attempt_device_reconnect(std::string device_name, std::string device_type) {
  DeviceType type;
  if (device_type == "Microphone") {
    type = DeviceType::Microphone;
  } else if (device_type == "SystemAudio") {
    type = DeviceType::System;
  } else {
    return Errf("Invalid device type: {}", device_type);
  }
  {
    // A quick refusal that saves starting a task. The block ends the lock before the spawn: the
    // task takes the same mutex, and joining it with the lock held would wait forever.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    if (!RECORDING_MANAGER.value) return Err("Recording not active");
  }
  auto joined = runtime::spawn([name = std::move(device_name), type]() mutable {
                  return reconnect_device_blocking(std::move(name), type);
                }).join();
  // Two layers of failure: the outer one says the task itself did not finish, the inner one is the
  // reconnect's own error and is passed on unchanged.
  if (!joined) return Errf("Task join error: {}", joined.error());
  Result<bool> outcome = std::move(*joined);
  if (!outcome) {
    log::error(kRecordingCommandsTarget, "Manual reconnection error: {}", outcome.error());
    return outcome;
  }
  if (*outcome) {
    log::info(kRecordingCommandsTarget, "✅ Manual reconnection successful");
  } else {
    log::warn(kRecordingCommandsTarget, "❌ Manual reconnection failed - device not available");
  }
  return outcome;
}

// Checks for the manager again because it may have gone between the caller's check and the task's
// run. The mutex is held for the whole attempt, so the manager cannot be replaced meanwhile, and
// event polls and status queries wait until it ends.
Result<bool> reconnect_device_blocking(std::string device_name, DeviceType type) {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return Err("Recording not active");
  return RECORDING_MANAGER.value->attempt_device_reconnect(device_name, type);
}


// Stricter than the start with default devices: a name that does not parse ends the start instead
// of falling back. Device preferences are not consulted; of the preferences only auto_save is
// used. A name left out gives a null device.
Status start_recording_with_devices(const framework::AppHandle& app, std::optional<std::string> microphone,
                                    std::optional<std::string> system, std::optional<std::string> meeting_name) {
  log::info(kRecordingCommandsTarget, "Starting recording with specific devices: mic={}, system={}, meeting={}",
            debug_optional(microphone), debug_optional(system), debug_optional(meeting_name));
  // Taken before the names are parsed, so during a recording the answer is "already in progress"
  // even when a name is invalid too.
  RecordingStartGuard guard = TRY(lock_idle_start());
  log::info(kRecordingCommandsTarget, "stt: relay engine pending; recording proceeds, transcription will queue");
  SharedDevice microphone_device;
  if (microphone) {
    auto parsed = parse_audio_device(*microphone);
    if (!parsed) return Errf("Invalid microphone device '{}': {}", *microphone, parsed.error());
    microphone_device = share(std::move(*parsed));
  }
  SharedDevice system_device;
  if (system) {
    auto parsed = parse_audio_device(*system);
    if (!parsed) return Errf("Invalid system device '{}': {}", *system, parsed.error());
    system_device = share(std::move(*parsed));
  }
  log::info(kRecordingCommandsTarget, "🚀 Starting async recording initialization with custom devices");
  const RecordingStartSettings settings = start_settings(app);
  auto manager = RecordingManager::create(settings.manager);
  config::RecordingPreferences preferences = config::load_recording_preferences(app);
  log::info(kRecordingCommandsTarget, "📋 Loaded recording preferences: auto_save={}", bool_text(preferences.auto_save));
  auto errors = prepare_manager(*manager, app, settings, meeting_name);
  auto transcription = manager->start(microphone_device, system_device, preferences.auto_save);
  if (!transcription) return Errf("Failed to start recording: {}", transcription.error());
  // A name that matches no device records another one (the default): the
  // page is told the device it records rather than the one it asked for.
  auto entry = [](const std::optional<std::string>& asked, const SharedDevice& wanted, const SharedDevice& used,
                  const char* absent) {
    // No name asked for gives the fixed label. Asked for A while B is recorded gives B's string.
    // Asked for A and A recorded gives the caller's own text back, unchanged.
    if (!asked) return std::string(absent);
    // When the state reports no device there is nothing to compare, and the asked text stands.
    if (wanted && used && used->name != wanted->name) return audio_device_string(*used);
    return *asked;
  };
  // Read after the start, when the state can tell the device in use, and before commit takes the
  // manager away.
  std::string microphone_entry =
      entry(microphone, microphone_device, manager->state()->get_microphone_device(), "Default Microphone");
  std::string system_entry =
      entry(system, system_device, manager->state()->get_system_device(), "Default System Audio");
  commit(app, settings, std::move(manager), std::move(*transcription), std::move(guard), *errors,
         recording_started_payload("Recording started with custom devices", std::move(microphone_entry),
                                   std::move(system_entry)),
         "✅ Recording started with custom devices using async-first approach");
  return Ok();
}

// Stores finished text only: partial updates, and payloads that do not parse, are dropped without
// a log line.
void persist_transcript_update(RecordingSaver& saver, std::string_view payload) {
  auto update = stt_engine::parse_transcript_update(payload);
  if (!update || update->is_partial) return;
  StoredTranscriptSegment segment;
  // The id follows from the sequence number alone: 7 gives "seg_7". A second final update with
  // number 7 therefore names the same segment rather than a new one.
  segment.id = "seg_" + std::to_string(update->sequence_id);
  segment.text = std::move(update->text);
  segment.audio_start_time = update->audio_start_time;
  segment.audio_end_time = update->audio_end_time;
  segment.duration = update->duration;
  segment.display_time = std::move(update->timestamp);
  segment.confidence = update->confidence;
  segment.sequence_id = update->sequence_id;
  segment.speaker = std::move(update->speaker);
  saver.add_or_update_segment(std::move(segment));
}

// The callback holds a share of the saver, so the saver lives at least as long as the callback.
// The caller must keep the returned id, which is what identifies this registration.
framework::ListenerId register_transcript_listener(const framework::AppHandle& app,
                                                   std::shared_ptr<RecordingSaver> saver) {
  return app.listen(std::string(stt_engine::kTranscriptUpdateEvent),
                    [saver = std::move(saver)](const std::string& payload) { persist_transcript_update(*saver, payload); });
}

Status start_recording_with_devices_and_meeting(framework::AppHandle app, std::optional<std::string> microphone,
                                                std::optional<std::string> system,
                                                std::optional<std::string> meeting_name) {
  log::info(kShellTarget, "🚀 CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, Meeting: {}",
            debug_optional(microphone), debug_optional(system), debug_optional(meeting_name));
  // Copied because the start functions below consume meeting_name, while the notification needs it
  // afterwards.
  const std::optional<std::string> notified_name = meeting_name;
  Status started;
  // Only when both names are missing are the stored device preferences used. With a microphone
  // alone, the system device goes on as missing, and its preference is not looked up.
  if (!microphone && !system) {
    log::info(kShellTarget, "No devices specified, starting with defaults and meeting: {}",
              debug_optional(meeting_name));
    started = start_recording_with_default_devices(app, std::move(meeting_name));
  } else {
    log::info(kShellTarget, "Starting with specified devices: mic={}, system={}, meeting={}",
              debug_optional(microphone), debug_optional(system), debug_optional(meeting_name));
    started = start_recording_with_devices(app, std::move(microphone), std::move(system), std::move(meeting_name));
  }
  if (!started) {
    log::error(kShellTarget, "Failed to start recording through start_recording_with_devices_and_meeting: {}",
               started.error());
    // The error goes back unchanged; start_recording puts its own prefix before it.
    return started;
  }
  log::info(kShellTarget, "Recording started through start_recording_with_devices_and_meeting");
  // The recording already runs at this point, so a failed notification is logged and the answer
  // stays a success.
  if (auto shown = show_recording_started_notification(app, notified_name); !shown)
    log::error(kShellTarget, "Failed to show recording started notification: {}", shown.error());
  return Ok();
}

// Without a meeting name the recording gets the default one, while the notification is told that
// there is none.
Status start_recording_with_devices_command(framework::AppHandle app, std::optional<std::string> microphone,
                                            std::optional<std::string> system) {
  return start_recording_with_devices_and_meeting(std::move(app), std::move(microphone), std::move(system),
                                                  std::nullopt);
}

// Goes to the start with named devices even when both names are missing, so unlike
// start_recording_with_devices_and_meeting it does not use the preferred devices.
Status start_recording(framework::AppHandle app, std::optional<std::string> microphone,
                       std::optional<std::string> system, std::optional<std::string> meeting_name) {
  log::info(kShellTarget, "🔥 CALLED start_recording with meeting: {}", debug_optional(meeting_name));
  log::info(kShellTarget, "📋 Backend received parameters - mic: {}, system: {}, meeting: {}",
            debug_optional(microphone), debug_optional(system), debug_optional(meeting_name));
  // An early refusal made without the lock. It does not settle a race between two starts;
  // lock_idle_start repeats the test under the lock and decides.
  if (IS_RECORDING.load()) return Err("Recording already in progress");
  const std::optional<std::string> notified_name = meeting_name;
  auto started = start_recording_with_devices(app, std::move(microphone), std::move(system), std::move(meeting_name));
  if (!started) {
    log::error(kShellTarget, "Failed to start audio recording: {}", started.error());
    return Errf("Failed to start recording: {}", started.error());
  }
  // commit has already asked for a refresh, so the hook must bear being called twice for one
  // start.
  request_tray_refresh(app);
  log::info(kShellTarget, "Recording started successfully");
  if (auto shown = show_recording_started_notification(app, notified_name); !shown) {
    log::error(kShellTarget, "Failed to show recording started notification: {}", shown.error());
  } else {
    log::info(kShellTarget, "Successfully showed recording started notification");
  }
  return Ok();
}

}  // namespace quorvel::audio
