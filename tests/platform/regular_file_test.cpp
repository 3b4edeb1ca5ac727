/*
 * Exercises reads that accept only regular files, using real pipes, links, folders and sparse
 * files in a temporary folder. The path-based reads are run over one table of cases, so that the
 * whole read, the read that tolerates a missing file and the check without a bound agree on the
 * same names. Later tests cover reading only a file's start, errors split into kind, reason and
 * size, and an open file handle whose position and bound are tested directly. Expected errors are
 * compared as whole texts, so a change of wording shows up here.
 */
#include "platform/regular_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace quorvel::platform {
namespace {

using quorvel::platform::testing::TempDir;
using quorvel::platform::testing::write_file;
namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return tmp.path() / name; }
  // Builds the full text that the path-based reads give: the path goes in front of the reason.
  // Reads returning a FileReadError are compared with the bare reason instead.
  std::string failed(const std::string& name, const std::string& reason) const {
    return "failed to read " + at(name).string() + ": " + reason;
  }
  // The test framework builds a new fixture for each test, so names used in one test cannot
  // collide with those in another.
  TempDir tmp;
};

// Whatever is at the name, every read answers at once: a pipe with no
// writer is not waited for, a device is not read, a huge file is not read.
TEST_F(RegularFileTest, OnlyARegularFileWithinTheBoundIsRead) {
  write_file(at("small.json"), "{\"a\":1}");
  write_file(at("empty.json"), "");
  fs::create_symlink(at("small.json"), at("link.json"));
  // The link exists but its target does not, so opening it reports the same "No such file" as a
  // name that is absent altogether.
  fs::create_symlink(at("nowhere.json"), at("dangling.json"));
  fs::create_directories(at("folder.json"));
  ASSERT_EQ(::mkfifo(at("pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero.json"));
  {
    std::ofstream huge(at("huge.json"), std::ios::binary);
    huge.seekp(1 << 30);  // 1 GiB, sparse
    huge << 'x';
  }
  struct Case {
    std::string name;
    // An empty file and a missing one must stay distinct: the first is an empty string here, the
    // second no string at all.
    std::optional<std::string> bytes;  // none: missing
    std::string error;                 // empty: read
  };
  const Case cases[] = {
      {"small.json", "{\"a\":1}", ""},
      {"empty.json", "", ""},
      {"link.json", "{\"a\":1}", ""},
      {"missing.json", std::nullopt, ""},
      {"dangling.json", std::nullopt, ""},
      {"folder.json", std::nullopt, failed("folder.json", "Is a directory (os error 21)")},
      {"pipe.json", std::nullopt, failed("pipe.json", "not a regular file (a named pipe)")},
      {"zero.json", std::nullopt, failed("zero.json", "not a regular file (a character device)")},
      {"huge.json", std::nullopt, failed("huge.json", "too large (1.0 GiB; at most 64 KiB is read)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is 65536 bytes. huge.json holds 2^30 bytes of gap and one written byte, so it is
    // refused with its size in the reason.
    auto read = read_regular_file_if_present(at(c.name), 64 * 1024);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      // The check bounds no size: it serves files read in parts.
      if (c.name == "huge.json") {
        EXPECT_TRUE(check_regular_file(at(c.name)).has_value());
      } else {
        EXPECT_EQ(check_regular_file(at(c.name)).error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    // Absence is a successful read without a value in this form, so this one comparison covers
    // both found and missing files.
    EXPECT_EQ(*read, c.bytes);
    auto whole = read_regular_file(at(c.name), 64 * 1024);
    if (c.bytes) {
      EXPECT_EQ(whole.value(), *c.bytes);
      EXPECT_TRUE(check_regular_file(at(c.name)).has_value());
    } else {
      // The same absence is an error for a caller that needs the file, and the check words it
      // exactly as the read does.
      EXPECT_EQ(whole.error(), failed(c.name, "No such file or directory (os error 2)"));
      EXPECT_EQ(check_regular_file(at(c.name)).error(), whole.error());
    }
  }
  // The bound itself is allowed; a byte more is not.
  write_file(at("edge.json"), std::string(10, 'e'));
  EXPECT_EQ(read_regular_file(at("edge.json"), 10).value(), std::string(10, 'e'));
  EXPECT_EQ(read_regular_file(at("edge.json"), 9).error(), failed("edge.json", "too large (10 bytes; at most 9 bytes is read)"));
}

TEST_F(RegularFileTest, APrefixIsReadFromAFileOfAnySize) {
  {
    std::ofstream huge(at("huge.db"), std::ios::binary);
    huge << "SQLite format 3";
    // Written on its own because streaming a string literal stops at its first zero byte. The 15
    // characters before it and this byte make the 16 that are read back.
    huge.put('\0');
    huge.seekp(1 << 30);
    huge << 'x';
  }
  write_file(at("short.db"), "SQL");
  ASSERT_EQ(::mkfifo(at("pipe.db").c_str(), 0600), 0);
  // The explicit length keeps the final zero byte in the expected string; without it the string
  // would end after 15 characters and the comparison would fail.
  EXPECT_EQ(read_regular_file_prefix(at("huge.db"), 16).value(), std::string("SQLite format 3\0", 16));
  // A file shorter than the prefix asked for is no error: 3 of 16 bytes come back.
  EXPECT_EQ(read_regular_file_prefix(at("short.db"), 16).value(), "SQL");
  EXPECT_EQ(read_regular_file_prefix(at("pipe.db"), 16).error(), failed("pipe.db", "not a regular file (a named pipe)"));
  EXPECT_EQ(regular_file_problem(at("pipe.db")), "not a regular file (a named pipe)");
  EXPECT_EQ(regular_file_problem(at("short.db")), std::nullopt);
}

// The forms for callers that word their own errors: the kind and the reason
// without the path.
TEST_F(RegularFileTest, TheReasonComesWithItsKind) {
  using Kind = FileReadError::Kind;
  write_file(at("big.bin"), std::string(10, 'b'));
  fs::create_directories(at("folder"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    Kind kind;
    std::string reason;
    std::optional<std::uint64_t> stated_size;
  };
  // Only the refusal for size carries a stated size: big.bin has 10 bytes against the bound of 9
  // used below. The other kinds leave it unset.
  const Case cases[] = {
      {"missing", Kind::missing, "No such file or directory (os error 2)", std::nullopt},
      {"folder", Kind::not_regular, "Is a directory (os error 21)", std::nullopt},
      {"pipe", Kind::not_regular, "not a regular file (a named pipe)", std::nullopt},
      {"big.bin", Kind::too_large, "too large (10 bytes; at most 9 bytes is read)", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_whole_regular_file(at(c.name), 9);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().reason, c.reason);
    EXPECT_EQ(read.error().stated_size, c.stated_size);
  }
  EXPECT_EQ(read_whole_regular_file(at("big.bin"), 10).value(), std::string(10, 'b'));
  EXPECT_EQ(read_regular_file_start(at("big.bin"), 4).value(), "bbbb");
  EXPECT_EQ(read_regular_file_start(at("pipe"), 4).error().kind, Kind::not_regular);
}

// A file that grows after it was opened is still held to the bound.
TEST_F(RegularFileTest, AFileThatGrowsWhileItIsReadIsRefused) {
  write_file(at("growing.log"), "12345");
  auto file = RegularFile::open(at("growing.log"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size_at_open(), 5u);
  // write_file truncates and rewrites the same file instead of replacing it, so the handle opened
  // above sees the new 10 bytes. A replacement by rename would leave it reading the old 5.
  write_file(at("growing.log"), "1234567890");
  // The size at opening, 5, is within the bound of 8, so only counting the bytes as they are read
  // can catch the growth.
  auto read = file->read_rest(8);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FileReadError::Kind::too_large);
  EXPECT_EQ(read.error().stated_size, std::nullopt);
  // The count given is one past the bound, 8 + 1 = 9, not the file's real 10 bytes, and no stated
  // size goes with it.
  EXPECT_EQ(read.error().reason, "too large (9 bytes; at most 8 bytes is read)");
}

TEST_F(RegularFileTest, PartsAreReadWhereTheyAreAsked) {
  write_file(at("parts.bin"), "0123456789");
  auto file = RegularFile::open(at("parts.bin"));
  ASSERT_TRUE(file.has_value());
  char buffer[8] = {};
  // Offset 6 of 10 bytes leaves 4, fewer than the 8 the buffer could take.
  EXPECT_EQ(file->read_at(6, buffer, sizeof buffer).value(), 4u);  // fewer only at the end
  EXPECT_EQ(std::string_view(buffer, 4), "6789");
  EXPECT_EQ(file->read_some(buffer, 3).value(), 3u);  // read_at moved nothing
  EXPECT_EQ(std::string_view(buffer, 3), "012");
  // Two back from the end of 10 bytes is offset 8, whatever the earlier reads left as the
  // position. The two bytes read next bring it to the end, where a further read gives 0 and not an
  // error.
  EXPECT_EQ(file->seek(-2, SEEK_END).value(), 8u);
  EXPECT_EQ(file->read_up_to(8).value(), "89");
  EXPECT_EQ(file->read_some(buffer, 3).value(), 0u);
  EXPECT_EQ(file->size().value(), 10u);
  // A position before the start of the file is refused with the system's own error code.
  EXPECT_EQ(file->seek(-1, SEEK_SET).error(), std::error_code(EINVAL, std::system_category()));
}

TEST(ByteSizeText, ReadsAsPeopleWriteIt) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Below 1024 the count stays in bytes. An exact multiple has no decimal, while 1536 / 1024 gives
  // 1.5; one byte over a GiB is no longer exact, so it shows as 1.0 rather than 1.
  for (const auto& c : {Case{0, "0 bytes"}, Case{1023, "1023 bytes"}, Case{1024, "1 KiB"}, Case{1536, "1.5 KiB"},
                        Case{4 << 20, "4 MiB"}, Case{(1ull << 30) + 1, "1.0 GiB"}}) {
    EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace quorvel::platform
