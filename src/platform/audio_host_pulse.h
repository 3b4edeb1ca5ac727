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
// Lost audio: while a stream is not read (the program suspended, swapping or
// starved of CPU) the server keeps up to `capture_buffer` of it and drops
// the rest without a notice. A stream therefore compares, from the server's
// timing reports, how much audio it has been written with how much time has
// passed: after every pause in reading of `read_gap` or more, and every
// `timing_interval`. What the server dropped is told as InputBuffer's
// lost_frames, placed where the server's write position stood still, and the
// audio read after such a pause is held back until the report has come.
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
  // 40 ms: the same audio at a quarter of the wake-ups of 10 ms fragments;
  // levels come from a timer and speech from 600 ms windows, so nothing a
  // user sees is later.
  std::chrono::milliseconds fragment{40};
  // The server's buffer of each capture stream (its maxlength; the server
  // caps it at 4 MiB, 10.9 s of stereo float at 48 kHz). 10 s: a program
  // held still for a few seconds (a suspended process, a frozen cgroup, a
  // swap storm) loses nothing, at 3.8 MB per stream in the server.
  std::chrono::milliseconds capture_buffer{10000};
  std::chrono::milliseconds read_gap{200};
  // One report a second: the steady lag is the least of the last ten, so
  // that a loss is measured to a few milliseconds.
  std::chrono::milliseconds timing_interval{1000};
  // A difference in the timing below this is the server's block size (a
  // null sink writes in blocks of up to 25 ms), not lost audio.
  std::chrono::milliseconds least_loss{50};
  std::string application_name = "Quorvel";
};

std::unique_ptr<AudioHost> pulse_audio_host(const PulseSettings& settings = {});
// Both hosts on the same server.
std::shared_ptr<AudioHosts> pulse_audio_hosts(const PulseSettings& settings = {});

}  // namespace quorvel::platform
