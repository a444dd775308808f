/*
 * Sets up both ends of a TLS test: a daemon started with a freshly made certificate, and an
 * OpenSSL client that connects to it, exchanges requests and mirrors, and compares pins. The
 * client's constructor only opens the socket and prepares the SSL object, so a test can still
 * change its settings before handshake(), which has to succeed before anything is sent, read or
 * sealed. Sealed TLS 1.2 records take their keys from that finished session and go to the raw
 * socket, past the SSL object. The log and close helpers poll against a deadline, since the daemon
 * reacts in its own time.
 */
#include "tls_test_support.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "base64/base64.h"
#include "daemon_under_test.h"

namespace mirror::testing {
namespace {

// Hashes the DER form of the public key rather than the certificate, so a new certificate over the
// same key keeps its pin. With a null pointer i2d_PUBKEY allocates the buffer itself, which is why
// it is freed here.
std::string pin_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(n), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256/" + sondar::base64_encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

// The callback returns OpenSSL's result, where only 1 is success; an existing file is truncated
// first.
void write_pem(const std::string& file, const std::function<int(FILE*)>& write) {
  FILE* f = fopen(file.c_str(), "w");
  if (!f || write(f) != 1) throw std::runtime_error("cannot write " + file);
  fclose(f);
}

}  // namespace

TestCertificate::TestCertificate(const std::string& common_name, bool rsa) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tls-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";

  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer equals subject and the key signs itself. Signing comes last because the signature
  // covers every field set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  write_pem(cert_, [&](FILE* f) { return PEM_write_X509(f, x); });
  write_pem(key_, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  pin_ = pin_of(key);
  X509_free(x);
  EVP_PKEY_free(key);
}

TestCertificate::~TestCertificate() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // OpenSSL 3 does not negotiate TLS 1.1 or older at security level 1 or above.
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
  // Writability marks the end of a pending connect, failed ones included; those then fail in
  // SSL_connect.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // Blocking from here on, each read and write under the time limit.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  // Splits milliseconds for timeval: 2500 becomes 2 s and 500000 µs.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_set_fd(ssl_, fd_);
  return SSL_connect(ssl_) == 1;
}

std::string TlsClient::peer_pin() const {
  // get0 lends the certificate without a new reference, so it must not be freed here.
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
  // Parses everything gathered so far after each read, since a response may be split over several
  // TLS records.
  while (!mirrors_of(raw, count, mirrors)) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool TlsClient::key_update() {
  // SSL_key_update only schedules the message; SSL_do_handshake sends it. Outside TLS 1.3 the
  // first call fails.
  return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
}

std::string TlsClient::cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name && SSL_is_init_finished(ssl_) ? name : "";
}

// The key block of RFC 5246 section 6.3 for TLS_ECDHE_*_WITH_AES_128_GCM_SHA256:
// no MAC keys, then the client's and the server's key (16 bytes each) and
// implicit nonce part (4 bytes each).
Tls12Records::Tls12Records(SSL* ssl) {
  unsigned char master[48], client_random[32], server_random[32], block[40];
  SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
  SSL_get_client_random(ssl, client_random, sizeof client_random);
  SSL_get_server_random(ssl, server_random, sizeof server_random);
  std::string seed = "key expansion";
  // Key expansion takes the server's random first, the reverse of the master secret's order.
  seed.append(reinterpret_cast<char*>(server_random), 32).append(reinterpret_cast<char*>(client_random), 32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // The parameters point at these buffers rather than copy them, so digest and seed must outlive
  // the derivation.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(kctx, block, sizeof block, params) != 1) throw std::runtime_error("TLS1-PRF");
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  // Only the client's direction is kept: its key at bytes 0 to 15 and its salt at 32 to 35.
  std::copy(block, block + 16, key_);
  std::copy(block + 32, block + 36, salt_);
}

std::string Tls12Records::seal(unsigned char type, const std::string& plaintext) {
  unsigned char explicit_nonce[8], nonce[12], aad[13], tag[16];
  // Big-endian, so sequence 1 gives seven zero bytes and then 1. Each record needs a fresh number,
  // as GCM must not reuse a nonce under one key.
  for (int i = 0; i < 8; ++i) explicit_nonce[i] = static_cast<unsigned char>(sequence_ >> (56 - 8 * i));
  std::copy(salt_, salt_ + 4, nonce);
  std::copy(explicit_nonce, explicit_nonce + 8, nonce + 4);
  const size_t n = plaintext.size();
  std::copy(explicit_nonce, explicit_nonce + 8, aad);  // the sequence number, the same here
  aad[8] = type;
  aad[9] = 3;
  aad[10] = 3;
  // The authenticated length is the plaintext's, while the record header counts nonce and tag too:
  // 4000 bytes give 4000 here and 8 + 4000 + 16 = 4024 there.
  aad[11] = static_cast<unsigned char>(n >> 8);
  aad[12] = static_cast<unsigned char>(n);
  std::string sealed(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key_, nonce);
  EVP_EncryptUpdate(c, nullptr, &len, aad, sizeof aad);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(n));
  // GCM has no padding to flush, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
  EVP_CIPHER_CTX_free(c);
  ++sequence_;
  const size_t length = 8 + n + 16;
  std::string record{static_cast<char>(type), 3, 3, static_cast<char>(length >> 8), static_cast<char>(length)};
  record.append(reinterpret_cast<char*>(explicit_nonce), 8).append(sealed).append(reinterpret_cast<char*>(tag), 16);
  return record;
}

// Member order matters: the certificate files exist before the daemon starts and are removed after
// it is destroyed. Port 0 lets the system choose, so the real port is read back last.
TlsDaemon::TlsDaemon(std::vector<std::string> more, bool rsa)
    : certificate("mirror.test", rsa),
      daemon([&] {
        std::vector<std::string> args = {
            "--tls-port",           "0",         "--tls-cert", certificate.cert_file(), "--tls-key",
            certificate.key_file(), "--threads", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
      }()),
      tls_port(daemon.read_tls_port()) {}

bool log_shows(DaemonProcess& daemon, std::string& log, const std::string& what, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Searches the whole accumulated log, so text split over two reads is found, and text read by an
  // earlier call matches at once.
  while (log.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    log += daemon.read_log(200);
  return log.find(what) != std::string::npos;
}

bool closed_within(int fd, int ms, std::string* got) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // Under a millisecond left rounds down to 0; waiting at least 1 ms avoids a busy loop.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A reset or other receive error counts as closed, just like an orderly end.
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

bool tls_probe(unsigned short port, const std::string& from_ip, int timeout_ms) {
  TlsClient client(port, from_ip);
  std::string request = probe_request(from_ip, "127.0.0.1", "TLS"), mirrors, raw;
  // Each step runs only if the one before it succeeded.
  return client.handshake(timeout_ms) && client.send(request) && client.read_mirrors(1, mirrors, raw, timeout_ms) &&
         mirrors == request;
}

}  // namespace mirror::testing
