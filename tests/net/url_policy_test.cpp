/*
 * Checks credential_url_allowed against a table of URLs, expecting https and wss to pass for a
 * named host and plain http and ws only when the host is this machine's loopback.
 */
#include "net/url_policy.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(UrlPolicyTest, CredentialsTravelEncryptedOrToThisMachineOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example.com", true},
      {"wss://cloud.example.com/api/stt/live", true},
      {"http://127.0.0.1:4173", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:4173/", true},
      {"ws://localhost/api/stt/live", true},
      {"http://[::1]:8080", true},
      {"ws://[0:0:0:0:0:0:0:1]/", true},
      {"http://cloud.example.com", false},
      {"ws://192.168.1.5:4173", false},
      {"http://127.0.0.1.evil.example/", false},    // a name, not the address
      {"http://127.0.0.1@evil.example/", false},    // user info before the real host
      {"http://localhost.evil.example", false},
      {"http://[::2]/", false},
      {"http://128.0.0.1/", false},
      {"HTTPS://cloud.example.com", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
      {"http://", false},
      {"http://127.0.0.1\\@evil.example/", false},
      {"https://cloud.example.com/a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace quorvel::net
