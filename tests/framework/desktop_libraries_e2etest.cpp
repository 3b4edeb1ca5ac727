// The real program maps GLib, GIO and libsecret only when first used: without
// a session bus, start-up and its first answers go without them, and the
// first key asked of the credential store loads them.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/process_maps.h"
#include "support/running_program.h"

namespace quorvel::framework {
namespace {
namespace fs = std::filesystem;

using quorvel::testing::maps_library;

TEST(DesktopLibrariesProgram, WithoutASessionBusTheyAreLoadedByTheFirstKey) {
  const fs::path home = testing::fresh_dir("desktop-libraries-e2e");
  // No bus address, no display a bus could be started for, and the home's
  // own runtime folder holds no bus socket.
  quorvel::testing::RunningProgram program(home, {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("get_transcription_status").first, 200) << program.log();
  for (const char* library : {"libglib-2.0", "libgobject-2.0", "libgio-2.0", "libsecret-1"})
    EXPECT_FALSE(maps_library(program.pid(), library)) << library;
  EXPECT_NE(program.log().find("Tray: no session bus"), std::string::npos) << program.log();

  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
  auto [code, reply] = program.call("api_get_api_key", R"({"provider":"openai"})");
  EXPECT_NE(reply.find("Failed to access the credential store"), std::string::npos) << code << " " << reply;
  EXPECT_TRUE(maps_library(program.pid(), "libsecret-1.so."));
  EXPECT_TRUE(maps_library(program.pid(), "libgio-2.0.so."));
}

}  // namespace
}  // namespace quorvel::framework
