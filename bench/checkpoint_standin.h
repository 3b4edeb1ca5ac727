// A stand-in for the checkpoint encoder, for benchmarks where a real encode
// at many times real time would only slow the run (its CPU and memory are
// another process's anyway). It reads the samples the program gives it and
// writes the frames the program expects of them, copied without re-encoding
// from an AAC file made once (a file for each count of frames, made once and
// copied after), so that every checkpoint passes the program's check of what
// the file holds. Merges go to the real ffmpeg.
//
//   auto ffmpeg = checkpoint_standin(folder);        // false: ffmpeg missing
//   audio::testing::set_cached_ffmpeg_path(*ffmpeg);
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "audio/ffmpeg.h"
#include "base/format.h"

namespace quorvel::bench {

inline std::optional<std::filesystem::path> checkpoint_standin(const std::filesystem::path& dir,
                                                               std::uint32_t sample_rate = 48000) {
  const auto ffmpeg = audio::find_ffmpeg_executable();
  if (!ffmpeg) return std::nullopt;
  // A minute of frames, the encoder's priming dropped as the program does.
  const std::filesystem::path source = dir / "checkpoint-frames.mp4";
  const std::string made = quorvel::format(
      "'{}' -nostdin -v error -y -f lavfi -i sine=frequency=300:sample_rate={}:duration=60 -c:a aac -b:a 192k "
      "-bsf:a 'noise=drop=lt(n\\,1)' -use_editlist 0 -f mp4 '{}'",
      ffmpeg->native(), sample_rate, source.native());
  if (std::system(made.c_str()) != 0) return std::nullopt;
  const std::filesystem::path script = dir / "ffmpeg-checkpoints";
  // The program's drop expression says which frames it keeps:
  // "lt(n\,SKIP)" and, for a piece with a lead-out, "+gte(n\,END)".
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ \"$1\" = -protocol_whitelist ]; then exec '" << ffmpeg->native() << "' \"$@\"; fi\n"
                        << "prev=; input=; drop=\n"
                        << "for a; do case \"$prev\" in -i) input=$a;; -bsf:a) drop=$a;; esac; prev=$a; last=$a; done\n"
                        << "case \"$input\" in pipe:0) n=$(($(wc -c) / 4));;\n"
                        << "  *) n=$(($(stat -c %s \"${input#file:}\") / 4));; esac\n"
                        << "skip=$(echo \"$drop\" | sed -n 's/.*lt(n\\\\,\\([0-9]*\\)).*/\\1/p'); skip=${skip:-1}\n"
                        << "end=$(echo \"$drop\" | sed -n 's/.*gte(n\\\\,\\([0-9]*\\)).*/\\1/p')\n"
                        << "frames=$(( (n + 1024 - skip * 1024 + 1023) / 1024 ))\n"
                        << "if [ -n \"$end\" ] && [ $((end - skip)) -lt $frames ]; then frames=$((end - skip)); fi\n"
                        << "made='" << dir.native() << "'/checkpoint-frames-$frames.mp4\n"
                        << "if [ ! -s \"$made\" ]; then '" << ffmpeg->native() << "' -nostdin -v error -i '"
                        << source.native() << "' -c copy -frames:a $frames -f mp4 \"$made.part\""
                        << " && mv \"$made.part\" \"$made\" || exit 1; fi\n"
                        << "exec cp \"$made\" \"$last\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace quorvel::bench
