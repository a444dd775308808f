#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"

namespace kelvaro {

/// Time limit of each of connect, send and receive.
inline constexpr std::chrono::seconds TIMEOUT{5};
/// Largest response body the probe reads into memory.
inline constexpr size_t MAX_RESPONSE_BODY = 1 << 20;

/// Raised when the first response does not come from a mirror daemon.
struct InvalidServer {};

/// One test's exchange with the mirror daemon over one transport. Owns its
/// socket from connect on and closes it when the object goes.
class Request {
 public:
  /// Finds the local address on the route to the server unless `local_ip` is
  /// given; throws ProbeExit{1} after an error line when it cannot.
  Request(Console& console, std::string server_ip, std::string server_port, std::string transport,
          std::string local_port, std::optional<std::string> local_ip = std::nullopt);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// Connects and sends the request text; prints one error line and answers false on failure.
  bool send();

  /// The request text as sent.
  const std::string& request() const { return request_; }

 protected:
  struct Io;

  std::string get_local_ip();
  bool connect();
  std::string transport_upper() const;

  Console& console_;
  std::string server_ip_;
  std::string server_port_;
  std::string transport_;
  std::string local_port_;
  std::string local_ip_;
  std::string request_;
  std::unique_ptr<Io> io_;
};

/// The SIP INVITE probe: builds its text on creation and reads the mirror back.
class InviteRequest : public Request {
 public:
  InviteRequest(Console& console, std::string server_ip, std::string server_port, std::string transport,
                std::string local_port, std::optional<std::string> local_ip = std::nullopt);

  /// Reads both responses and sets mirror_request; prints one error line and answers false on failure.
  bool receive();

  /// The request as the daemon received it (set by a successful receive).
  const std::string& mirror_request() const { return mirror_request_; }

  /// Builds the complete INVITE text from the object's addresses, ports and transport.
  std::string get_request() const;

 private:
  std::string mirror_request_;
};

/// The body length announced in a response's header block: the digits after the
/// first "Content-Length:" (any case) followed by white space and digits; 0 when none.
/// Saturates at a value above any limit instead of overflowing.
unsigned long long content_length_of(const std::string& header_block);

}  // namespace kelvaro
