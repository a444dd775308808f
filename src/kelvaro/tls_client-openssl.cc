// The TLS backend over OpenSSL, loaded when the first TLS test runs (see
// openssl_library.h). OpenSSL reads and writes the TCP socket itself, which
// is left non-blocking; the event loop waits whenever it wants the socket.
#include <memory>

#include "base64/base64.h"
#include "net_address/net_address.h"
#include "observed_source.h"
#include "openssl_library.h"
#include "tls/tls_policy.h"
#include "tls_client.h"

namespace kelvaro {
namespace {

// OpenSSL's error codes as error codes, told by their reason and library as Asio words them.
class OpenSslCategory final : public std::error_category {
 public:
  explicit OpenSslCategory(const OpenSsl& api) : api_(api) {}
  const char* name() const noexcept override { return "openssl"; }
  std::string message(int value) const override {
    const char* reason = api_.ERR_reason_error_string(static_cast<unsigned long>(value));
    if (!reason) return "TLS error";
    const char* lib = api_.ERR_lib_error_string(static_cast<unsigned long>(value));
    return lib ? std::string(reason) + " (" + lib + ")" : reason;
  }

 private:
  const OpenSsl& api_;
};

class TlsLayer final : public StreamLayer {
 public:
  TlsLayer(const OpenSsl& api, asio::ip::tcp::socket& socket, SSL_CTX* context)
      : api_(api), category_(api), socket_(socket), ssl_(api.SSL_new(context)) {
    std::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    if (ssl_) api_.SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
  }
  ~TlsLayer() override {
    if (ssl_) api_.SSL_free(ssl_);
  }

  SSL* native_handle() const { return ssl_; }

  void async_handshake(Handler handler) {
    drive([this] { return api_.SSL_connect(ssl_); }, std::move(handler));
  }
  void async_write(std::string_view data, Handler handler) override {
    // Without partial writes a success means every byte went.
    drive([this, data] { return api_.SSL_write(ssl_, data.data(), static_cast<int>(data.size())); },
          std::move(handler));
  }
  void async_read_some(asio::mutable_buffer space, Handler handler) override {
    drive([this, space] { return api_.SSL_read(ssl_, space.data(), static_cast<int>(space.size())); },
          std::move(handler));
  }

 private:
  // Runs `step` until it is done or fails, waiting for the socket whenever
  // OpenSSL wants it readable or writable.
  template <typename Step>
  void drive(Step step, Handler handler) {
    if (!ssl_) return handler(std::make_error_code(std::errc::not_enough_memory), 0);
    api_.ERR_clear_error();
    int result = step();
    if (result > 0) return handler({}, static_cast<size_t>(result));
    int kind = api_.SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      auto wait = kind == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      socket_.async_wait(wait, [this, step, handler = std::move(handler)](const std::error_code& ec) mutable {
        if (ec) return handler(ec, 0);
        drive(step, std::move(handler));
      });
      return;
    }
    handler(error_of(kind), 0);
  }

  // A peer that closes, with or without a TLS goodbye, has ended the stream.
  std::error_code error_of(int kind) {
    unsigned long queued = api_.ERR_get_error();
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && queued == 0 && errno == 0))
      return asio::error::eof;
    if (kind == SSL_ERROR_SYSCALL && queued == 0) return std::error_code(errno, std::system_category());
    return std::error_code(static_cast<int>(queued), category_);
  }

  const OpenSsl& api_;
  OpenSslCategory category_;
  asio::ip::tcp::socket& socket_;
  SSL* ssl_;
};

std::string name_text(const OpenSsl& api, X509_NAME* name) {
  if (!name) return "";
  std::unique_ptr<BIO, decltype(api.BIO_free)> bio(api.BIO_new(api.BIO_s_mem()), api.BIO_free);
  if (!bio || api.X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long n = api.BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// The pin form of a certificate's key: SHA-256 of its DER SubjectPublicKeyInfo.
std::string spki_pin(const OpenSsl& api, X509* cert) {
  EVP_PKEY* key = api.X509_get0_pubkey(cert);
  if (!key) return "";
  int n = api.i2d_PUBKEY(key, nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  api.i2d_PUBKEY(key, &p);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!api.EVP_Digest(der.data(), der.size(), digest, &size, api.EVP_sha256(), nullptr)) return "";
  return "sha256/" + sondar::base64_encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

// A client context for TLS 1.2 and 1.3. The trust store is loaded only when a
// chain is to be checked: reading it takes longer than the whole exchange on
// a short path. The handshake goes on whatever the chain: the result is read
// afterwards, so that an intercepted connection still shows what arrived inside.
std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> client_context(const OpenSsl& api, bool trust_store) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(api.SSL_CTX_new(api.TLS_client_method()), api.SSL_CTX_free);
  if (!context) return context;
  api.SSL_CTX_ctrl(context.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  api.SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  api.SSL_CTX_set_cipher_list(context.get(), sondar::TLS12_CIPHERS);
  if (trust_store) api.SSL_CTX_set_default_verify_paths(context.get());  // none: nothing verifies, reported as such
  return context;
}

}  // namespace

bool tls_built_in() { return true; }

TlsFacts start_tls(DeadlineSocket& socket, const TlsIdentity& identity, Clock::time_point deadline) {
  asio::ip::tcp::socket* tcp = socket.tcp_socket();
  if (!tcp) throw StepError{StepError::Other, "not connected"};
  std::string missing;
  const OpenSsl* api = openssl(missing);
  if (!api) throw StepError{StepError::Other, missing};
  const bool host_name = !sondar::is_ip_address(identity.server);
  auto context = client_context(*api, host_name && !identity.pin);
  if (!context) throw StepError{StepError::Other, "cannot set up TLS"};
  auto layer = std::make_unique<TlsLayer>(*api, *tcp, context.get());
  SSL* ssl = layer->native_handle();
  if (!ssl) throw StepError{StepError::Other, "cannot set up TLS"};
  if (host_name) {
    api->SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(identity.server.c_str()));  // SSL_set_tlsext_host_name
    api->SSL_set1_host(ssl, identity.server.c_str());
  }

  bool done = false;
  std::error_code result;
  layer->async_handshake([&](const std::error_code& ec, size_t) {
    done = true;
    result = ec;
  });
  socket.wait(done, deadline);
  if (result) throw StepError{StepError::Other, result.message()};

  TlsFacts facts;
  facts.version = api->SSL_get_version(ssl);
  facts.cipher = api->SSL_CIPHER_get_name(api->SSL_get_current_cipher(ssl));
  std::unique_ptr<X509, decltype(api->X509_free)> cert(api->SSL_get1_peer_certificate(ssl), api->X509_free);
  if (cert) {
    facts.spki_sha256 = spki_pin(*api, cert.get());
    facts.subject = name_text(*api, api->X509_get_subject_name(cert.get()));
    facts.issuer = name_text(*api, api->X509_get_issuer_name(cert.get()));
  }
  if (identity.pin) {
    bool match = cert && facts.spki_sha256 == *identity.pin;
    facts.certificate = match ? CertificateCheck::Pinned : CertificateCheck::Mismatch;
    if (!match) facts.problem = "the server's key does not match the pin";
  } else if (host_name) {
    // Without a pin a chain this system does not trust tells nothing: a
    // self-signed daemon looks the same as a middlebox. Not checked, and why.
    long verdict = api->SSL_get_verify_result(ssl);
    facts.certificate = cert && verdict == X509_V_OK ? CertificateCheck::Verified : CertificateCheck::Unverified;
    if (facts.certificate == CertificateCheck::Unverified)
      facts.problem = cert ? api->X509_verify_cert_error_string(verdict) : "the server presented no certificate";
  }
  socket.set_layer(std::move(layer));
  return facts;
}

}  // namespace kelvaro
