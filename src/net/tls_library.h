// OpenSSL, loaded with dlopen by the first WebSocket connection rather than
// linked: libssl and libcrypto are over a megabyte and a half of what an
// idle program would otherwise map, and nothing at start-up needs them.
//
// The calls are made inside Asio's and Beast's TLS code, which a table of
// our own cannot reach, so on x86-64 the program defines every OpenSSL
// function it imports itself (tls_trampolines.S): each jumps through a
// slot that starts at a stub loading the library and filling all slots.
// Callers still check tls_library() first, so a missing library fails the
// connection; a stub that finds it missing can only stop the process
// (LazyLibrary::loaded()). The stub keeps the integer argument registers
// only, so no listed function may take a floating-point, vector, aggregate
// or variadic argument (checked per entry in tls_library.cpp). Elsewhere
// than x86-64, OpenSSL is linked and tls_library() has nothing to do.
//
// Plain preprocessor lines only above the C++ part: the assembly includes
// this list.
#pragma once

// Every OpenSSL function the program imports. The link fails on one that is
// not here, since OpenSSL itself is not linked.
#define QUORVEL_TLS_FUNCTIONS(X) \
  X(BIO_ctrl) \
  X(BIO_ctrl_pending) \
  X(BIO_free) \
  X(BIO_new_bio_pair) \
  X(BIO_new_file) \
  X(BIO_new_mem_buf) \
  X(BIO_read) \
  X(BIO_write) \
  X(CRYPTO_free) \
  X(DH_free) \
  X(ERR_clear_error) \
  X(ERR_get_error) \
  X(ERR_peek_error) \
  X(ERR_peek_last_error) \
  X(ERR_reason_error_string) \
  X(EVP_PKEY_free) \
  X(GENERAL_NAMES_free) \
  X(OPENSSL_sk_num) \
  X(OPENSSL_sk_value) \
  X(PEM_read_bio_DHparams) \
  X(PEM_read_bio_PrivateKey) \
  X(PEM_read_bio_RSAPrivateKey) \
  X(PEM_read_bio_X509) \
  X(PEM_read_bio_X509_AUX) \
  X(RSA_free) \
  X(SSL_CTX_clear_options) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_free) \
  X(SSL_CTX_get_cert_store) \
  X(SSL_CTX_get_default_passwd_cb) \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data) \
  X(SSL_CTX_get_verify_callback) \
  X(SSL_CTX_get_verify_mode) \
  X(SSL_CTX_load_verify_locations) \
  X(SSL_CTX_new) \
  X(SSL_CTX_set_default_passwd_cb) \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_ex_data) \
  X(SSL_CTX_set_options) \
  X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_verify_depth) \
  X(SSL_CTX_use_PrivateKey) \
  X(SSL_CTX_use_PrivateKey_file) \
  X(SSL_CTX_use_RSAPrivateKey) \
  X(SSL_CTX_use_RSAPrivateKey_file) \
  X(SSL_CTX_use_certificate) \
  X(SSL_CTX_use_certificate_ASN1) \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_certificate_file) \
  X(SSL_accept) \
  X(SSL_connect) \
  X(SSL_ctrl) \
  X(SSL_free) \
  X(SSL_get_SSL_CTX) \
  X(SSL_get_error) \
  X(SSL_get_ex_data) \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(SSL_get_shutdown) \
  X(SSL_get_verify_callback) \
  X(SSL_get_verify_mode) \
  X(SSL_new) \
  X(SSL_read) \
  X(SSL_set_bio) \
  X(SSL_set_ex_data) \
  X(SSL_set_verify) \
  X(SSL_set_verify_depth) \
  X(SSL_shutdown) \
  X(SSL_write) \
  X(TLS_client_method) \
  X(TLS_method) \
  X(TLS_server_method) \
  X(X509_NAME_ENTRY_get_data) \
  X(X509_NAME_get_entry) \
  X(X509_NAME_get_index_by_NID) \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_error_depth) \
  X(X509_STORE_CTX_get_ex_data) \
  X(X509_STORE_add_cert) \
  X(X509_check_host) \
  X(X509_check_ip_asc) \
  X(X509_free) \
  X(X509_get_ext_d2i) \
  X(X509_get_subject_name) \
  X(d2i_PrivateKey_bio) \
  X(d2i_RSAPrivateKey_bio)

#ifndef __ASSEMBLER__

#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/shared_library.h"

namespace quorvel::net {

// Every listed function, typed as OpenSSL declares it (Asio still calls
// the RSA and DH functions OpenSSL 3 marks as deprecated).
struct TlsFunctions {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  QUORVEL_LIBRARY_TABLE(TlsFunctions, QUORVEL_TLS_FUNCTIONS)
#pragma GCC diagnostic pop
};

// libssl by the soname of OpenSSL 3's interface (it brings libcrypto).
inline constexpr LibraryName kTlsLibrary{"libssl.so.3", "The TLS library is not available: "};

// Whether OpenSSL can be called: with the trampolines, libssl loaded by
// the first call from any thread and kept, every slot filled before any
// call returns, and a failed load answered ("The TLS library is not
// available: " and the loader's reason) and tried again on the next call.
Result<void> tls_library();

}  // namespace quorvel::net

#endif
