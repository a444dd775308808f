// The TLS backend over OpenSSL, through Asio's SSL streams.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/ssl.hpp>
#include <memory>

#include "base64/base64.h"
#include "observed_source.h"
#include "tls/tls_policy.h"
#include "tls_client.h"

namespace kelvaro {
namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket&>;

class TlsLayer final : public StreamLayer {
 public:
  // The trust store is loaded only when a chain is to be checked: reading it
  // takes longer than the whole exchange on a short path.
  TlsLayer(asio::ip::tcp::socket& socket, bool trust_store)
      : context_(asio::ssl::context::tls_client), stream_(socket, context_) {
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context_.native_handle(), sondar::TLS12_CIPHERS);
    std::error_code ignored;
    if (trust_store) context_.set_default_verify_paths(ignored);  // none: nothing verifies, reported as such
    // The handshake goes on whatever the chain: the result is read afterwards,
    // so that an intercepted connection still shows what arrived inside.
    stream_.set_verify_mode(asio::ssl::verify_none);
  }

  Stream& stream() { return stream_; }

  void async_write(std::string_view data, Handler handler) override {
    asio::async_write(stream_, asio::buffer(data), std::move(handler));
  }
  void async_read_some(asio::mutable_buffer space, Handler handler) override {
    stream_.async_read_some(space, [h = std::move(handler)](const std::error_code& ec, size_t n) {
      // A peer that closes without a TLS goodbye has still ended the stream.
      h(ec == asio::ssl::error::stream_truncated ? std::error_code(asio::error::eof) : ec, n);
    });
  }

 private:
  static asio::ssl::context make_context(bool trust_store) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context.native_handle(), sondar::TLS12_CIPHERS);
    std::error_code ignored;
    if (trust_store) context.set_default_verify_paths(ignored);  // none: nothing verifies, reported as such
    return context;
  }

  asio::ssl::context context_;
  Stream stream_;
};

std::string name_text(X509_NAME* name) {
  if (!name) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// The pin form of a certificate's key: SHA-256 of its DER SubjectPublicKeyInfo.
std::string spki_pin(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return "";
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr)) return "";
  return "sha256/" + sondar::base64_encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

}  // namespace

bool tls_built_in() { return true; }

TlsFacts start_tls(DeadlineSocket& socket, const TlsIdentity& identity, Clock::time_point deadline) {
  asio::ip::tcp::socket* tcp = socket.tcp_socket();
  if (!tcp) throw StepError{StepError::Other, "not connected"};
  const bool host_name = !is_ip_address(identity.server);
  auto layer = std::make_unique<TlsLayer>(*tcp, host_name && !identity.pin);
  SSL* ssl = layer->stream().native_handle();
  if (host_name) {
    SSL_set_tlsext_host_name(ssl, identity.server.c_str());
    SSL_set1_host(ssl, identity.server.c_str());
  }

  bool done = false;
  std::error_code result;
  layer->stream().async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& ec) {
    done = true;
    result = ec;
  });
  socket.wait(done, deadline);
  if (result) throw StepError{StepError::Other, result.message()};

  TlsFacts facts;
  facts.version = SSL_get_version(ssl);
  facts.cipher = SSL_get_cipher_name(ssl);
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (cert) {
    facts.spki_sha256 = spki_pin(cert.get());
    facts.subject = name_text(X509_get_subject_name(cert.get()));
    facts.issuer = name_text(X509_get_issuer_name(cert.get()));
  }
  if (identity.pin) {
    bool match = cert && facts.spki_sha256 == *identity.pin;
    facts.certificate = match ? CertificateCheck::Pinned : CertificateCheck::Mismatch;
    if (!match) facts.problem = "the server's key does not match the pin";
  } else if (host_name) {
    // Without a pin a chain this system does not trust tells nothing: a
    // self-signed daemon looks the same as a middlebox. Not checked, and why.
    long verdict = SSL_get_verify_result(ssl);
    facts.certificate = cert && verdict == X509_V_OK ? CertificateCheck::Verified : CertificateCheck::Unverified;
    if (facts.certificate == CertificateCheck::Unverified)
      facts.problem = cert ? X509_verify_cert_error_string(verdict) : "the server presented no certificate";
  }
  socket.set_layer(std::move(layer));
  return facts;
}

}  // namespace kelvaro
