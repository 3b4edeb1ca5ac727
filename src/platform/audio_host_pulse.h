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
// starved of CPU) the server keeps up to `capture_buffer` of it and loses
// the rest without a notice, in one of two ways. PulseAudio stops its write
// position while its queue is full: the stream compares, from the server's
// timing reports (and, for a monitor, what of its audio waits in the
// server), how much audio it has been written with how much time has
// passed (after every pause in reading of `read_gap` or more, and every
// `timing_interval`), and places the loss where the write position stood
// still; the audio just before that place that may be later (what the full
// queue still took in, up to a fragment, and what came between the stream
// being read again and the report) is told lost with it. The time is the
// device's: its clock's drift against the computer's, measured over the
// stream's run, is taken out of the length. pipewire-pulse moves
// its read position past all it queued but the latest fragment: its read
// index is then ahead of what the stream received by exactly that much,
// lost where the read position stood. Either is told as InputBuffer's
// lost_frames, and the audio read after such a pause is held back until the
// reports have shown what, if anything, was lost before it.
//
// A suspended device (the server says so) gives no audio for a while; that
// time, measured between the server's news of the suspension and of its
// end, is told as InputBuffer's suspended_frames: silence, no loss. What
// the stream's time grew beyond it was lost.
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
  // The server's buffer of each capture stream (its maxlength). PulseAudio
  // and pipewire-pulse both cut it to 4 MiB: 10.9 s of stereo float at
  // 48 kHz, 21.8 s of stereo 16-bit, so a float stream whose buffer would
  // not fit is sent as 16-bit samples and handed over as float. 20 s: a
  // program held still that long (a suspended process, a frozen cgroup, a
  // swap storm) loses nothing, at 3.84 MB per stereo 48 kHz stream in the
  // server.
  std::chrono::milliseconds capture_buffer{20000};
  std::chrono::milliseconds read_gap{200};
  // One report a second: the steady lag is the least of the last twenty
  // (while a loss is measured, a report comes with every fragment).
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
