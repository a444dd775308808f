#pragma once

#include <optional>
#include <string>

#include "deadline_socket.h"

namespace kelvaro {

/// How the daemon's certificate stood up: checked against the system's trust
/// store and the host name, matched the pin, not checked (no pin, and a bare
/// address or a chain the system does not trust), or failed the pin.
enum class CertificateCheck { Verified, Pinned, Unverified, Mismatch };

const char* certificate_check_name(CertificateCheck check);

/// What the TLS handshake showed of the server.
struct TlsFacts {
  CertificateCheck certificate = CertificateCheck::Unverified;
  std::string problem;      // why it is a Mismatch, or why a host name's chain went unverified; else empty
  std::string spki_sha256;  // "sha256/BASE64" of the presented key, the form --tls-pin takes
  std::string subject;      // RFC 2253 text
  std::string issuer;
  std::string version;  // "TLSv1.3"
  std::string cipher;
};

/// Whom the probe expects at the other end.
struct TlsIdentity {
  std::string server;              // -si: a host name is checked against the trust store
  std::optional<std::string> pin;  // --tls-pin "sha256/BASE64": wins over the trust store
};

/// False when this build of the probe has no TLS.
bool tls_built_in();

/// Does a TLS 1.2 or 1.3 handshake over the socket's TCP connection by the
/// deadline; every later byte of the socket goes through TLS. A certificate
/// that does not check out is reported, not refused: the mirror still tells
/// what happened inside. Failures throw StepError.
TlsFacts start_tls(DeadlineSocket& socket, const TlsIdentity& identity, Clock::time_point deadline);

/// True for "sha256/" and the Base64 of a 32-byte digest.
bool valid_pin(const std::string& pin);

}  // namespace kelvaro
