#include "net/tls_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(TlsLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto opened = open_tls_library("libssl.so.3");
  ASSERT_TRUE(opened) << opened.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE(opened->name, nullptr) << #name;
  QUORVEL_TLS_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED

  auto missing = open_tls_library("libquorvel-no-such-ssl.so.3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The TLS library is not available: libquorvel-no-such-ssl.so.3: "))
      << missing.error();
}

// Calls made after the load reach libssl's own functions and its state: a
// context made through one entry is read back through others.
TEST(TlsLibrary, CallsAfterTheLoadReachTheLibrary) {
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
