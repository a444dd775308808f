#include "tls_credentials.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <ctime>
#include <stdexcept>

#include "tls/tls_policy.h"

namespace mirror {
namespace {

// The reason of OpenSSL's latest error, without its queue's other entries.
std::string openssl_reason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "unknown error";
}

// An encrypted key would ask for a passphrase on the terminal; it fails instead.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

struct TlsCredentials::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

namespace {

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read_key(const std::string& file, std::string& error) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!bio) {
    error = "cannot read the TLS key " + file + ": " + openssl_reason();
    return key;
  }
  key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) error = "no usable PEM private key in " + file + " (encrypted keys are not supported)";
  ERR_clear_error();
  return key;
}

std::shared_ptr<asio::ssl::context> make_context(const std::string& chain_file, EVP_PKEY* key, std::string& error) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 with forward secrecy and AEAD only; TLS 1.3 as OpenSSL has it.
  SSL_CTX_set_cipher_list(ctx, sondar::TLS12_CIPHERS);
  // No renegotiation and no session tickets: a probe makes one connection,
  // and neither can then make a read need a write.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1) {
    error = "no usable PEM certificate chain in " + chain_file + ": " + openssl_reason();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    error = "the TLS key does not belong to the certificate in " + chain_file;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

// The server certificate's notAfter, in seconds since the epoch.
std::int64_t expiry(const asio::ssl::context& context) {
  X509* cert = SSL_CTX_get0_certificate(const_cast<asio::ssl::context&>(context).native_handle());
  std::tm tm{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

TlsCredentials::TlsCredentials(std::string certificate_file, std::string key_file)
    : certificate_file_(std::move(certificate_file)), key_file_(std::move(key_file)), key_(std::make_unique<Key>()) {
  std::string error;
  key_->pkey = read_key(key_file_, error);
  if (!key_->pkey) throw std::runtime_error(error);
  context_ = make_context(certificate_file_, key_->pkey.get(), error);
  if (!context_) throw std::runtime_error(error);
  not_after_ = expiry(*context_);
}

TlsCredentials::~TlsCredentials() = default;

std::shared_ptr<asio::ssl::context> TlsCredentials::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

std::optional<std::string> TlsCredentials::reload() {
  std::string error;
  auto fresh = read_key(key_file_, error);
  EVP_PKEY* key = fresh ? fresh.get() : key_->pkey.get();
  auto context = make_context(certificate_file_, key, error);
  if (!context) return error;
  std::lock_guard lock(mutex_);
  if (fresh) key_->pkey = std::move(fresh);
  not_after_ = expiry(*context);
  context_ = std::move(context);
  return std::nullopt;
}

std::int64_t TlsCredentials::not_after() const {
  std::lock_guard lock(mutex_);
  return not_after_;
}

}  // namespace mirror
