#include "platform/file_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_file;

class FileWriterTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return tmp.path() / name; }
  testing::TempDir tmp;
};

// Whatever is at the name, a write answers at once: a named pipe with no
// reader is not waited for, a device takes nothing, a folder stays.
TEST_F(FileWriterTest, OnlyARegularFileIsWritten) {
  write_file(at("old.json"), "old content that is longer");
  fs::create_symlink(at("old.json"), at("link.json"));
  fs::create_directories(at("folder.json"));
  ASSERT_EQ(::mkfifo(at("pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", at("null.json"));
  struct Case {
    std::string name;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"new.json", ""},
      {"old.json", ""},
      {"link.json", ""},
      {"folder.json", "Is a directory (os error 21)"},
      {"pipe.json", "not a regular file (a named pipe)"},
      {"null.json", "not a regular file (a character device)"},
      {"missing/new.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status written = write_file_synced(at(c.name), "new");
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_bytes(at(c.name)), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
    }
  }
  // The link was followed, not replaced.
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_EQ(read_bytes(at("old.json")), "new");
  EXPECT_TRUE(fs::is_fifo(at("pipe.json")));
}

TEST_F(FileWriterTest, EachStartOpensTheFileItNames) {
  using Start = FileWriter::Start;
  auto write = [&](const std::string& name, Start start, std::string_view bytes) -> Status {
    FileWriter file = TRY(FileWriter::open(at(name), start));
    TRY(file.write(bytes));
    return file.close();
  };
  write_file(at("kept"), "abcdef");
  ASSERT_TRUE(write("kept", Start::as_is, "XY"));
  EXPECT_EQ(read_bytes(at("kept")), "XYcdef");
  ASSERT_TRUE(write("kept", Start::at_end, "gh"));
  EXPECT_EQ(read_bytes(at("kept")), "XYcdefgh");
  ASSERT_TRUE(write("kept", Start::empty, "i"));
  EXPECT_EQ(read_bytes(at("kept")), "i");
  EXPECT_EQ(write("kept", Start::new_file, "j").error(), "File exists (os error 17)");
  EXPECT_EQ(write("absent", Start::at_end, "k").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(at("absent")));
  ASSERT_TRUE(write("fresh", Start::new_file, "l"));
  EXPECT_EQ(read_bytes(at("fresh")), "l");

  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(create_new_file(at("private"), 0600));
  EXPECT_EQ(create_new_file(at("private"), 0600).error(), "File exists (os error 17)");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(at("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
}

// The spill of pending audio: each write goes after what is kept, and one
// that fails part-way is cut off again, so the next starts where it should.
TEST_F(FileWriterTest, AWriteAfterTheKeptBytesIsCutBackWhenItFails) {
  const fs::path file = at("pending.raw");
  ASSERT_TRUE(write_file_synced_after(file, 0, "0123", 0600));
  ASSERT_TRUE(write_file_synced_after(file, 4, "4567", 0600));
  EXPECT_EQ(read_bytes(file), "01234567");
  // What is past the kept bytes (a write that was never counted) goes.
  ASSERT_TRUE(write_file_synced_after(file, 6, "ab", 0600));
  EXPECT_EQ(read_bytes(file), "012345ab");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // A file size limit fails the write past it after part of it is written.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status failed = write_file_synced_after(file, 8, std::string(8192, 'x'), 0600);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ(read_bytes(file), "012345ab");
}

TEST_F(FileWriterTest, AFolderIsFlushedOnlyWhenItIsThere) {
  EXPECT_TRUE(flush_folder(tmp.path()));
  EXPECT_EQ(flush_folder(at("gone")).error(), "No such file or directory (os error 2)");
  write_file(at("file"), "x");
  EXPECT_EQ(flush_folder(at("file")).error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvel::platform
