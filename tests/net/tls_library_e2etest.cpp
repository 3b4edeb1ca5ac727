// The real program maps OpenSSL only when a WebSocket is first made: start-up,
// its first answers and a first launch's database go without libssl and libcrypto.
#include <gtest/gtest.h>

#include "support/process_maps.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace quorvel::net {
namespace {

using quorvel::testing::maps_library;

TEST(TlsLibraryProgram, StartUpAndAFirstLaunchsDatabaseGoWithoutOpenSsl) {
  quorvel::testing::TempDir home("tls-library-e2e");
  quorvel::testing::RunningProgram program(home.path());
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  // Opening the database checks each migration's SHA-384, which needs no
  // cryptography library either.
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  for (const char* library : {"libssl.so.", "libcrypto.so."}) EXPECT_FALSE(maps_library(program.pid(), library)) << library;
}

}  // namespace
}  // namespace quorvel::net
