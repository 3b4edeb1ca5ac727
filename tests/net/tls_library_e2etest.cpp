// The real program maps OpenSSL only when a WebSocket is first made: start-up
// and its first answers go without libssl and libcrypto.
#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;

bool maps_library(pid_t pid, const std::string& name) {
  return quorvel::testing::read_bytes(fs::path("/proc") / std::to_string(pid) / "maps").find(name) !=
         std::string::npos;
}

TEST(TlsLibraryProgram, StartUpAndItsFirstAnswerGoWithoutOpenSsl) {
  quorvel::testing::TempDir home("tls-library-e2e");
  quorvel::testing::RunningProgram program(home.path());
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  for (const char* library : {"libssl.so.", "libcrypto.so."}) EXPECT_FALSE(maps_library(program.pid(), library)) << library;
}

}  // namespace
}  // namespace quorvel::net
