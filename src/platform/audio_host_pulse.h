// The PulseAudio backend of the audio host (libpulse, threaded main loops;
// PipeWire desktops serve the same protocol).
//
// Inputs are the sources that are not monitors, outputs the sinks; a stream
// on a sink records the sink's monitor. A device's name is its description,
// unchanged; the server's own name stays inside the handle. Ranges are the
// endpoint's channel count and rate, F32 then I16; the default configuration
// is that count and rate in F32.
//
// Every host and every stream has its own main loop and connection. The
// server is never spawned; connecting waits at most `connect_timeout`.
// Streams are created corked (play uncorks, pause corks), read in fragments
// of `fragment` (the default buffer size), and never follow a vanished device
// to another one: the stream fails instead.
//
// Error texts: a vanished device or a lost server "The requested device is no
// longer available (...)", refused access "access denied (...)", any other
// failure "stream failed: ...".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_host.h"

namespace quorvel::platform {

struct PulseSettings {
  // The server address; empty: libpulse's own choice (PULSE_SERVER, then the
  // user's socket).
  std::string server;
  std::chrono::milliseconds connect_timeout{2000};
  // Also bounds each request to a connected server.
  std::chrono::milliseconds request_timeout{2000};
  std::chrono::milliseconds fragment{10};
  std::string application_name = "Quorvel";
};

std::unique_ptr<AudioHost> pulse_audio_host(const PulseSettings& settings = {});
// Both hosts on the same server.
std::shared_ptr<AudioHosts> pulse_audio_hosts(const PulseSettings& settings = {});

}  // namespace quorvel::platform
