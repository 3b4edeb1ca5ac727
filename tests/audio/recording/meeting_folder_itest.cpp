// The files of a meeting folder on a file system that is full: a save that
// fails leaves the previous file and nothing beside it.
#include "audio/recording/meeting_folder.h"

#include <sys/mount.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_bytes;

// A 64 KiB tmpfs of the test's own, filled to its last byte.
class FullFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    }
    mounted_ = true;
    std::ofstream(folder() / "metadata.json") << "old metadata";
    std::ofstream(folder() / "transcripts.json") << "old transcripts";
    std::ofstream filler(folder() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  fs::path folder() const { return dir_.path(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  quorvel::testing::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(FullFolder, AFailedSaveRemovesItsTemporaryFile) {
  RecordingMetadata metadata;
  metadata.created_at = "2025-03-04T09:15:42+00:00";
  metadata.status = "recording";
  metadata.meeting_name = std::string(8192, 'm');  // more than a page: the write needs a new one
  EXPECT_EQ(write_metadata_json(folder(), metadata).error(), "No space left on device (os error 28)");
  api::TranscriptSegment segment;
  segment.id = "s";
  segment.text = std::string(200, 't');
  std::vector<api::TranscriptSegment> segments(100, segment);
  EXPECT_EQ(write_transcripts_json(folder(), segments).error(), "No space left on device (os error 28)");
  EXPECT_EQ(names(), (std::vector<std::string>{"filler", "metadata.json", "transcripts.json"}));
  EXPECT_EQ(read_bytes(folder() / "metadata.json"), "old metadata");
  EXPECT_EQ(read_bytes(folder() / "transcripts.json"), "old transcripts");

  // The rename failing (a folder in the target's place) removes it too.
  fs::remove(folder() / "filler");
  fs::remove(folder() / "transcripts.json");
  fs::create_directories(folder() / "transcripts.json" / "inside");
  EXPECT_FALSE(write_transcripts_json(folder(), {}).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"metadata.json", "transcripts.json"}));
}

}  // namespace
}  // namespace quorvel::audio
