// A long meeting's memory: hours of audio from the scripted audio host
// through the capture processing, the mix, the live relay (a fake relay in a
// child process, so that its own records stay out of the measure) and the
// saver's checkpoints, faster than real time. Prints the growth of the
// resident set from minute 2 of audio to the end (3 hours unless
// QUORVEL_BENCH_MEETING_MINUTES says otherwise) against its target, under
// 2 MB, and the allocator's bytes in use beside it.
#pragma once

namespace quorvel::bench {

// Forks the relay's process: call it before any thread is started.
void report_long_meeting_memory();

}  // namespace quorvel::bench
