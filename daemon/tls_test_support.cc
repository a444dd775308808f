#include "tls_test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "base64/base64.h"
#include "daemon_under_test.h"

namespace mirror::testing {
namespace {

std::string pin_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256/" + sondar::base64_encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

void write_pem(const std::string& file, const std::function<int(FILE*)>& write) {
  FILE* f = fopen(file.c_str(), "w");
  if (!f || write(f) != 1) throw std::runtime_error("cannot write " + file);
  fclose(f);
}

}  // namespace

TestCertificate::TestCertificate(const std::string& common_name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tls-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  write_pem(cert_, [&](FILE* f) { return PEM_write_X509(f, x); });
  write_pem(key_, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  pin_ = pin_of(key);
  X509_free(x);
  EVP_PKEY_free(key);
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestCertificate::copy_to(const std::string& cert_file, const std::string& key_file) const {
  using std::filesystem::copy_options;
  std::filesystem::copy_file(cert_, cert_file, copy_options::overwrite_existing);
  std::filesystem::copy_file(key_, key_file, copy_options::overwrite_existing);
}

TlsClient::TlsClient(unsigned short port, const std::string& from_ip, int max_version) {
  fd_ = connect_from(port, from_ip);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (max_version) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    if (max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
  }
  ssl_ = SSL_new(ctx_);
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool TlsClient::handshake(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // Blocking from here on, each read and write under the time limit.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_set_fd(ssl_, fd_);
  return SSL_connect(ssl_) == 1;
}

std::string TlsClient::peer_pin() const {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  return cert ? pin_of(X509_get0_pubkey(cert)) : "";
}

bool TlsClient::send(const std::string& bytes) {
  return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool TlsClient::read_mirrors(int count, std::string& mirrors, std::string& raw, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  raw.clear();
  char buf[16384];
  while (!mirrors_of(raw, count, mirrors)) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool tls_probe(unsigned short port, const std::string& from_ip, int timeout_ms) {
  TlsClient client(port, from_ip);
  std::string request = probe_request(from_ip, "127.0.0.1", "TLS"), mirrors, raw;
  return client.handshake(timeout_ms) && client.send(request) && client.read_mirrors(1, mirrors, raw, timeout_ms) &&
         mirrors == request;
}

}  // namespace mirror::testing
