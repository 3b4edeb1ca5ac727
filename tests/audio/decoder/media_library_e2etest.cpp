// The real program maps the media libraries only when a file is first
// probed: start-up and its first answers go without them.
#include <gtest/gtest.h>

#include "audio/audio_fixtures.h"
#include "framework/app_harness.h"
#include "support/process_maps.h"
#include "support/running_program.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;

using quorvel::testing::maps_library;

TEST(MediaLibraryProgram, TheMediaLibrariesAreLoadedByTheFirstProbe) {
  const fs::path home = framework::testing::fresh_dir("media-library-e2e");
  const fs::path file = home / "tone.wav";
  fs::copy_file(testing::audio_fixture("stereo44.wav"), file);

  quorvel::testing::RunningProgram program(home, {});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  EXPECT_FALSE(maps_library(program.pid(), "libavformat"));
  EXPECT_FALSE(maps_library(program.pid(), "libavcodec"));

  auto [code, reply] = program.call("validate_audio_file_command", R"({"path":")" + file.native() + R"("})");
  EXPECT_EQ(code, 200) << reply;
  EXPECT_NE(reply.find(R"("duration_seconds":1.5)"), std::string::npos) << reply;
  EXPECT_TRUE(maps_library(program.pid(), "libavformat.so."));
  EXPECT_TRUE(maps_library(program.pid(), "libswresample.so."));
}

}  // namespace
}  // namespace quorvel::audio
