// The recording road's CPU: the real program records a microphone and a
// speaker on a private PulseAudio (null sinks, a tone with syllables played
// into each) with a fake relay transcribing and the front end's event stream
// open, against `ffmpeg -f pulse` x2 + amix + AAC capturing the same two
// sources for the same time, rounds taking turns. Prints, per round and as
// the median:
//   - the program's own CPU seconds per real-time second while recording
//     (user + system of its threads over a steady span; target <= 0.05),
//   - the program with its encoder children (every ffmpeg it ran, the stop's
//     save included) over the whole recording, against the ffmpeg capture's
//     CPU per real-time second, and against the floor of the same work done
//     by bare tools (target <= 1.3x): two bare libpulse captures (parec) of
//     the same sources in the program's format and fragment size, plus
//     ffmpeg encoding the same seconds of samples with the program's
//     checkpoint arguments and the stop's concat copy of that file,
// and the program's threads by name over the steady span. A failed round
// prints the sound server's log.
// QUORVEL_BENCH_RECORD_SECONDS (default 30) and QUORVEL_BENCH_CPU_ROUNDS
// (default 3) set the length of a recording and the number of rounds.
#pragma once

namespace quorvel::bench {

void report_recording_cpu();

}  // namespace quorvel::bench
