#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvaro {

// Every OpenSSL function the probe calls. The headers give their types; the
// library itself is loaded only when a TLS test runs, so that every other
// start of the probe skips loading libssl and libcrypto.
// clang-format off
#define KELVARO_OPENSSL_FUNCTIONS(X) \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_options) \
  X(SSL_CTX_set_cipher_list) X(SSL_CTX_set_default_verify_paths) X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_ctrl) \
  X(SSL_set1_host) X(SSL_connect) X(SSL_read) X(SSL_write) X(SSL_get_error) X(SSL_get_version) X(SSL_get_current_cipher) \
  X(SSL_CIPHER_get_name) X(SSL_get1_peer_certificate) X(SSL_get_verify_result) X(X509_free) \
  X(X509_get0_pubkey) X(X509_get_subject_name) X(X509_get_issuer_name) X(X509_NAME_print_ex) \
  X(X509_verify_cert_error_string) X(i2d_PUBKEY) X(EVP_Digest) X(EVP_sha256) X(BIO_new) X(BIO_s_mem) \
  X(BIO_free) X(BIO_ctrl) X(ERR_clear_error) X(ERR_get_error) X(ERR_reason_error_string) \
  X(ERR_lib_error_string)
// clang-format on

struct OpenSsl {
#define KELVARO_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
  KELVARO_OPENSSL_FUNCTIONS(KELVARO_OPENSSL_POINTER)
#undef KELVARO_OPENSSL_POINTER
};

/// The library, loaded on the first call; null when it cannot be, with the
/// reason in `error`.
const OpenSsl* openssl(std::string& error);

}  // namespace kelvaro
