#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "ip_family.h"
#include "port.h"
#include "tls_client.h"
#include "transport.h"

namespace kelvaro {

/// Time limit of each of connect, send and receive.
inline constexpr std::chrono::seconds TIMEOUT{5};
/// Over UDP the INVITE goes again after each of these gaps, until it is
/// answered or the time limit is reached (RFC 3261 Timer A: 0.5 s, doubling).
inline constexpr std::chrono::milliseconds UDP_RESEND_GAPS[] = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

/// One test's exchange with the mirror daemon over one transport. Owns its
/// socket from connect on and closes it when the object goes.
class Request {
 public:
  /// Finds the local address on the route to the server unless `local_ip` is
  /// given; throws ProbeExit{1} after an error line when it cannot. The
  /// server is reached over `family` (see IpFamily).
  Request(Console& console, std::string server_ip, Port server_port, Transport transport, Port local_port,
          std::optional<std::string> local_ip = std::nullopt, IpFamily family = IpFamily::Any);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// Connects and sends the request text; prints one error line and answers false on failure.
  bool send();

  /// Makes send() speak TLS over the TCP connection, expecting `identity`.
  void use_tls(TlsIdentity identity) { tls_identity_ = std::move(identity); }
  /// What the TLS handshake showed; set once it succeeded.
  const std::optional<TlsFacts>& tls_facts() const { return tls_facts_; }

  /// The request text as sent.
  const std::string& request() const { return request_; }
  /// The local address written into the request.
  const std::string& local_ip() const { return local_ip_; }
  /// The local port of the socket (for TCP the one the system chose); 0 before connect.
  unsigned short socket_local_port() const;
  /// How often the request went out: over UDP resends count; 0 before send.
  unsigned sends() const;

 protected:
  struct Io;

  std::string get_local_ip();
  bool connect();

  Console& console_;
  std::string server_ip_;
  Port server_port_;
  Transport transport_;
  Port local_port_;
  std::string local_ip_;
  IpFamily family_;
  std::string request_;
  std::unique_ptr<Io> io_;
  std::optional<TlsIdentity> tls_identity_;
  std::optional<TlsFacts> tls_facts_;
};

/// The SIP INVITE probe: draws its text once, on creation, and reads the mirror back.
class InviteRequest : public Request {
 public:
  InviteRequest(Console& console, std::string server_ip, Port server_port, Transport transport, Port local_port,
                std::optional<std::string> local_ip = std::nullopt, IpFamily family = IpFamily::Any);

  /// Reads both responses and sets mirror_request; prints one error line and answers false on failure.
  bool receive();

  /// The request as the daemon received it (set by a successful receive).
  const std::string& mirror_request() const { return mirror_request_; }
  /// The header blocks of the daemon's two responses (set by a successful receive).
  const std::string& first_response_header() const { return first_header_; }
  const std::string& second_response_header() const { return second_header_; }

 private:
  // The complete INVITE text from the object's addresses, ports and transport,
  // with fresh random tokens.
  std::string build_request() const;

  std::string mirror_request_;
  std::string first_header_;
  std::string second_header_;
};

}  // namespace kelvaro
