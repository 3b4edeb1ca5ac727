// OpenSSL, loaded with dlopen by the first WebSocket connection rather than
// linked: libssl and libcrypto are over a megabyte and a half of what an
// idle program would otherwise map, and nothing at start-up needs them.
//
// The calls are made inside Asio's and Beast's TLS code, which a table of
// our own cannot reach, so on x86-64 the program defines every OpenSSL
// function it imports itself (tls_trampolines.S): each jumps through a
// slot that starts at a stub loading the library and filling all slots.
// Callers still check tls_library() first, so a missing library fails the
// connection instead of aborting in a stub.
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

#include <string>

#include "base/result.h"

namespace quorvel::net {

// Loads the named library and resolves every listed function from it, in
// the order of the list; on failure, "The TLS library is not available: "
// and the loader's reason.
struct TlsFunctions {
#define QUORVEL_TLS_ENTRY(name) void* name = nullptr;
  QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_ENTRY)
#undef QUORVEL_TLS_ENTRY
};
Result<TlsFunctions> open_tls_library(const std::string& name);

// libssl by its soname (it brings libcrypto), loaded by the first call from
// any thread and kept, with the trampolines' slots filled before any call
// returns; a failed load is tried again on the next call.
Result<void> tls_library();

}  // namespace quorvel::net

#endif
