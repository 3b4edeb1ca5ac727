// Built twice: into the net layer's tests (on x86-64 with OpenSSL loaded on
// first use through the trampolines) and with OpenSSL linked, as other
// processors build it.
#include "net/tls_library.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(TlsLibrary, TheInstalledLibraryResolvesAndAMissingOneIsNamed) {
  auto opened = TlsFunctions::open(kTlsLibrary);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->OPENSSL_sk_num, nullptr);

  auto missing = TlsFunctions::open({"libquorvel-no-such-ssl.so.3", kTlsLibrary.unavailable});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The TLS library is not available: libquorvel-no-such-ssl.so.3: "))
      << missing.error();
}

// Calls made after the check reach libssl's own functions and its state: a
// context made through one entry is read back through others.
TEST(TlsLibrary, CallsAfterTheCheckReachTheLibrary) {
  auto loaded = tls_library();
  ASSERT_TRUE(loaded) << loaded.error();
  // The thread's error queue is shared with whatever ran on it before (other
  // tests of this program): only what these calls leave is checked.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_NONE);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
  SSL* ssl = SSL_new(context);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_SSL_CTX(ssl), context);
  SSL_free(ssl);
  SSL_CTX_free(context);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
}  // namespace quorvel::net
