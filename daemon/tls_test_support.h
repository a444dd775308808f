#pragma once

// Certificates made on the spot and a TLS client that talks to the daemon
// the way the probe does, for the tests of the daemon's TLS side.
#include <openssl/ssl.h>

#include <string>

namespace mirror::testing {

/// A throwaway self-signed EC certificate and its key as PEM files in a
/// private temporary folder (removed with the object).
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& common_name);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& cert_file() const { return cert_; }
  const std::string& key_file() const { return key_; }
  /// "sha256/BASE64" of the key, as the probe's --tls-pin takes it.
  const std::string& pin() const { return pin_; }
  /// Writes this certificate and key over the given files (a renewal).
  void copy_to(const std::string& cert_file, const std::string& key_file) const;

 private:
  std::string dir_, cert_, key_, pin_;
};

/// A blocking TLS client connection from `from_ip`, or none. Checks nothing
/// of the certificate: these tests are about the daemon, not its identity.
class TlsClient {
 public:
  /// `max_version` 0: what OpenSSL offers; TLS1_1_VERSION and below also
  /// lower the security level so that the old versions are really offered.
  TlsClient(unsigned short port, const std::string& from_ip, int max_version = 0);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// Connects and does the handshake within `timeout_ms`.
  bool handshake(int timeout_ms = 3000);
  /// The SHA-256 pin of the key the daemon presented.
  std::string peer_pin() const;
  bool send(const std::string& bytes);
  /// Reads until `count` mirror pairs are complete; answers the decoded
  /// mirrors joined and the raw responses, or false on timeout or end.
  bool read_mirrors(int count, std::string& mirrors, std::string& raw, int timeout_ms = 3000);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

/// A whole probe over TLS from `from_ip`: true when the mirror came back whole.
bool tls_probe(unsigned short port, const std::string& from_ip, int timeout_ms = 3000);

}  // namespace mirror::testing
