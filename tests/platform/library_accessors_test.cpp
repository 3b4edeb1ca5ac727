// The accessors of code that runs once a library's load has been checked:
// reached without the library, each stops the process with the load's
// error, while the load itself answers it.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/glib_library.h"
#include "platform/pulse_library.h"
#include "support/without_libraries.h"

namespace quorvel::platform {
namespace {

TEST(LibraryAccessors, WithoutTheirLibraryStopTheProcessWithTheLoadersReason) {
  struct Case {
    std::string name;
    std::string library;
    std::string text;
    std::function<bool()> load;
    std::function<void()> use;
  };
  const Case cases[] = {
      {"glib", "libgio-2.0.so", "GLib's D-Bus library is not available: ", [] { return !!glib_library(); },
       [] { (void)glib(); }},
      {"libsecret", "libsecret-1.so", "the Secret Service library is not available: ",
       [] { return !!secret_library(); }, [] { (void)libsecret(); }},
      {"pa", "libpulse.so", "the sound server's library is not available: ", [] { return !!pulse_library(); },
       [] { (void)pa(); }},
  };
  if (auto which = quorvel::testing::child_case()) {
    for (const auto& c : cases) {
      if (c.name != *which) continue;
      if (c.load()) std::_Exit(3);  // the load answers the failure and the process goes on
      c.use();
    }
    std::_Exit(0);
  }
  for (const auto& c : cases) {
    const auto child = quorvel::testing::run_without_libraries({c.library}, c.name);
    EXPECT_EQ(child.exit_code, 127) << c.name << "\n" << child.output;
    EXPECT_NE(child.output.find(c.text), std::string::npos) << child.output;
    EXPECT_NE(child.output.find(c.library), std::string::npos) << child.output;
  }
}

}  // namespace
}  // namespace quorvel::platform
