#pragma once

// Certificates made on the spot and a TLS client that talks to the daemon
// the way the probe does, for the tests of the daemon's TLS side.
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon_under_test.h"

namespace mirror::testing {

/// A throwaway self-signed certificate and its key (EC P-256, or RSA-2048)
/// as PEM files in a private temporary folder (removed with the object).
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& common_name, bool rsa = false);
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

/// A daemon (one event loop) with a TLS port and a certificate of its own.
struct TlsDaemon {
  TestCertificate certificate;
  DaemonProcess daemon;
  unsigned short tls_port;
  explicit TlsDaemon(std::vector<std::string> more = {}, bool rsa = false);
};

/// Reads the log until `what` shows up or `ms` have passed; `log` keeps what was read.
bool log_shows(DaemonProcess& daemon, std::string& log, const std::string& what, int ms = 10000);

/// Whether the daemon ends the connection within `ms`, reading what it sends into `got` (or dropping it).
bool closed_within(int fd, int ms, std::string* got = nullptr);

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
  /// Sends a TLS 1.3 KeyUpdate that asks for the daemon's own in return.
  bool key_update();
  /// The suite agreed on, "" before the handshake.
  std::string cipher() const;
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

/// Seals records as the client of a finished TLS 1.2 handshake with
/// AES-128-GCM would, without its SSL object knowing: so a test can send what
/// no well-behaved client library sends once the handshake is done (a
/// renegotiation). Records are numbered from 1, after the client's Finished:
/// nothing else may have been sent through the SSL object.
class Tls12Records {
 public:
  explicit Tls12Records(SSL* ssl);
  /// One whole record of `type` carrying `plaintext` (at most 16 KiB).
  std::string seal(unsigned char type, const std::string& plaintext);

 private:
  unsigned char key_[16];
  unsigned char salt_[4];
  std::uint64_t sequence_ = 1;
};

/// A whole probe over TLS from `from_ip`: true when the mirror came back whole.
bool tls_probe(unsigned short port, const std::string& from_ip, int timeout_ms = 3000);

}  // namespace mirror::testing
