// A stand-in ffmpeg: a shell script that records each run (argv.N, one
// argument a line; stdin.N, the bytes it read) in a folder and then runs a
// body of the test's own. The body sees $dir, $n (the run's number from 1),
// $last (the last argument, the output path) and $real (the real ffmpeg,
// which the bodies below hand the run to, so that what is written is audio
// the program's checks read as they would FFmpeg's own).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/ffmpeg.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::audio::testing {

// The real ffmpeg on the same arguments, reading what a body kept of
// standard input in stdin.N.
inline constexpr const char* kRunRealOnKeptInput = R"("$real" -nostdin "$@" < "$dir/stdin.$n")";
// Keeps standard input and encodes it with the real ffmpeg.
inline constexpr const char* kEncodeOk = R"(cat > "$dir/stdin.$n"; "$real" -nostdin "$@" < "$dir/stdin.$n")";
// The merge: keeps the concat list (the argument after -i) and runs the real one.
inline constexpr const char* kMergeOk =
    R"(prev=; for a; do if [ "$prev" = -i ]; then cp "$a" "$dir/list.$n"; fi; prev=$a; done; "$real" -nostdin "$@")";

class FfmpegStandIn {
 public:
  // `encode` runs for the checkpoint command line ("-f f32le ..."), `merge`
  // for the merge ("-protocol_whitelist ...").
  explicit FfmpegStandIn(const std::string& encode = kEncodeOk, const std::string& merge = kMergeOk) {
    script_ = root_.path() / "ffmpeg";
    const std::filesystem::path real = find_ffmpeg_executable().value_or("ffmpeg");
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "dir='" << root_.path().native() << "'\n"
                           << "real='" << real.native() << "'\n"
                           << "n=$(cat \"$dir/runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/runs\"\n"
                           << "printf '%s\\n' \"$@\" > \"$dir/argv.$n\"\n"
                           << "for a; do last=$a; done\n"
                           << "if [ \"$1\" = -protocol_whitelist ]; then\n"
                           << merge << "\nelse\n"
                           << encode << "\nfi\n";
    ::chmod(script_.c_str(), 0755);
    audio::testing::set_cached_ffmpeg_path(script_);
  }

  const std::filesystem::path& path() const { return script_; }
  int runs() const {
    std::ifstream in(root_.path() / "runs");
    int n = 0;
    in >> n;
    return n;
  }
  std::string read(const std::string& name) const { return quorvel::testing::read_bytes(root_.path() / name); }
  std::vector<std::string> argv(int run) const {
    std::vector<std::string> args;
    std::ifstream in(root_.path() / ("argv." + std::to_string(run)));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

 private:
  quorvel::testing::TempDir root_{"ffmpeg-standin"};
  std::filesystem::path script_;
};

}  // namespace quorvel::audio::testing
