/*
 * Runs download_to_file against a fake HTTP server and checks both the outcome and the bytes left
 * in the target file. A test may fill that file beforehand, as an interrupted download would; its
 * size then becomes the offset in the Range header. A 206 reply continues the file and a 200
 * starts it over, while a refused status or a range that does not fit leaves it alone. When the
 * body stalls or is cancelled, the bytes that arrived stay in the file for a later resume.
 */
#include "net/download.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/file_bytes.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;

// 27 bytes long, so a resume after the first 10 should be answered with "bytes 10-26/27".
constexpr std::string_view kContent = "GGUF-model-bytes-0123456789";

// Gives each test a server and an empty folder of its own. The target file does not exist until a
// test writes it, which is what makes a download a fresh one.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-download-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by a run that broke off could still hold a
    // partial file and turn a fresh download into a resume.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "model.part";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed before the next statement starts
  // a download.
  void write_file(std::string_view content) { std::ofstream(file_, std::ios::binary) << content; }
  std::string read_file() const { return quorvel::testing::read_bytes(file_); }

  // Serves kContent, honouring "Range: bytes=N-" only when asked to.
  void serve(bool ranges) {
    server_.route("GET", "/model", [ranges](const RecordedRequest& req) {
      auto range = req.header("Range");
      if (!ranges || !range) return Reply::text(200, std::string(kContent));
      // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=10-" gives 10.
      std::size_t from = std::stoul(range->substr(6));
      Reply r = Reply::text(206, std::string(kContent.substr(from)));
      // The last position in Content-Range is inclusive, hence the size minus one.
      r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                         std::to_string(kContent.size() - 1) + "/" +
                                         std::to_string(kContent.size())}};
      return r;
    });
  }

  FakeHttpServer server_;
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(DownloadTest, ResumesWith206AndStartsOverOn200) {
  struct Case {
    bool server_ranges;
    bool resumed;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    serve(c.server_ranges);
    // Written again for each case, since the case before it left the whole content in the file.
    write_file(kContent.substr(0, 10));
    std::vector<DownloadProgress> reports;
    auto outcome = download_to_file({.url = server_.url("/model"), .timeout = 5s}, file_,
                                    {.on_progress = [&](const DownloadProgress& p) { reports.push_back(p); }});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->resumed, c.resumed);
    EXPECT_EQ(outcome->status, c.resumed ? 206 : 200);
    // This is the offset that was asked for, so it is 10 even when the server ignores the range
    // and `resumed` is false.
    EXPECT_EQ(outcome->resume_offset, 10u);
    EXPECT_EQ(read_file(), kContent);
    ASSERT_GE(reports.size(), 2u);
    // The first report counts the bytes kept from before: 10 when resuming, 0 when starting over.
    EXPECT_EQ(reports.front().downloaded_bytes, c.resumed ? 10u : 0u);
    EXPECT_EQ(reports.back().downloaded_bytes, kContent.size());
    // The total is that of the whole file, also after a 206 whose body has only the remaining 17
    // bytes.
    EXPECT_EQ(reports.back().total_bytes, kContent.size());
    EXPECT_EQ(server_.requests().back().header("Range"), "bytes=10-");
  }
}

TEST_F(DownloadTest, FreshDownloadSendsNoRangeHeader) {
  serve(true);
  auto outcome = download_to_file({.url = server_.url("/model")}, file_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(read_file(), kContent);
  EXPECT_EQ(server_.requests().at(0).header("Range"), std::nullopt);
}

// The body of an error reply must not reach the file, or a later resume would build on it.
TEST_F(DownloadTest, RefusedStatusLeavesThePartialFileUntouched) {
  server_.route("GET", "/model", Reply::text(404, "missing"));
  write_file("partial");
  auto outcome = download_to_file({.url = server_.url("/model")}, file_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Status);
  EXPECT_EQ(outcome.error().status, 404);
  EXPECT_EQ(outcome.error().message, "404 Not Found");
  EXPECT_EQ(read_file(), "partial");
}

TEST_F(DownloadTest, StallKeepsWhatArrived) {
  Reply stalled;
  stalled.chunks = {{0ms, "GGUF-"}};
  // Promises 27 bytes, though only 5 are sent before the server goes quiet. The 300 ms stall limit
  // runs out long before the 30 s timeout, so the kind tells which of them ended the transfer.
  stalled.length = kContent.size();
  stalled.end = Reply::End::Stall;
  server_.route("GET", "/model", stalled);
  auto outcome = download_to_file({.url = server_.url("/model"), .timeout = 30s}, file_, {.stall = 300ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Stalled);
  EXPECT_EQ(read_file(), "GGUF-");
}

TEST_F(DownloadTest, CancellationDuringTheBodyKeepsWhatArrived) {
  Reply slow;
  slow.chunks = {{0ms, "GGUF-"}, {5000ms, "late"}};
  server_.route("GET", "/model", slow);
  std::stop_source stop;
  auto outcome = download_to_file({.url = server_.url("/model"), .timeout = 30s}, file_,
                                  {.stop = stop.get_token(), .on_progress = [&](const DownloadProgress& p) {
                                     // Stops from inside the progress callback once the first
                                     // chunk is counted; the second chunk, five seconds away, must
                                     // not reach the file.
                                     if (p.downloaded_bytes >= 5) stop.request_stop();
                                   }});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(read_file(), "GGUF-");
}

// The file has 6 bytes, but the 206 covers bytes 0 to 2. Appending them would give "abcdefxyz", so
// the status alone is not enough to accept a resume.
TEST_F(DownloadTest, ResumeAtTheWrongOffsetIsRefused) {
  server_.route("GET", "/model", [](const RecordedRequest&) {
    Reply r = Reply::text(206, "xyz");
    r.headers = {{"Content-Range", "bytes 0-2/3"}};
    return r;
  });
  write_file("abcdef");
  auto outcome = download_to_file({.url = server_.url("/model")}, file_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(read_file(), "abcdef");
}

// The server would answer normally, so the failure can only come from the target path.
TEST_F(DownloadTest, UnwritableTargetIsAFileError) {
  serve(false);
  std::filesystem::create_directories(file_);  // a folder where the file should be
  auto outcome = download_to_file({.url = server_.url("/model")}, file_, {.resume = false});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::File);
}

}  // namespace
}  // namespace quorvel::net
