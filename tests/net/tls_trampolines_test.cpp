#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "net/tls_library.h"
#include "support/without_libraries.h"

namespace quorvel::net {
namespace {

// Without the library, tls_library() answers the failure, and an OpenSSL
// call made all the same reaches a trampoline's stub, which has no caller
// to give the failure to and stops the process with it.
TEST(TlsTrampolines, WithoutTheLibraryTheCheckFailsAndACallStopsTheProcessNamingIt) {
  if (quorvel::testing::child_case()) {
    auto checked = tls_library();
    if (checked || !checked.error().starts_with("The TLS library is not available: ")) std::_Exit(3);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::_Exit(context == nullptr ? 4 : 0);
  }
  const auto child = quorvel::testing::run_without_libraries({"libssl.so"});
  EXPECT_EQ(child.exit_code, 127) << child.output;
  EXPECT_NE(child.output.find("The TLS library is not available: "), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("libssl.so.3"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace quorvel::net
