#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "counters.h"
#include "log_json.h"
#include "log_sink.h"
#include "source_limits.h"
#include "tls_credentials.h"

namespace mirror {

struct ServerOptions {
  std::string address = "0.0.0.0";             // "::" serves IPv4 as well
  unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX;  // IPv6 sources share their limits per network of this many bits
  std::vector<unsigned short> ports{5060};     // each UDP and TCP; 0: any port free for both
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds first_byte_timeout{2000};
  size_t max_connections = 512;
  size_t max_connections_per_source = 16;
  size_t max_header = 16384;
  size_t max_body = 8192;
  size_t max_buffered = 32 << 20;
  double rate = 10;  // UDP requests a second per source address; 0: no limit
  double burst = 20;
  double tls_rate = 10;  // new TLS connections a second per source address, bursts of twice that; 0: no limit
  size_t threads = 1;    // event loops, sharing the sockets of every port
  std::vector<unsigned short> tls_ports;  // TCP only; 0: any free port
  std::shared_ptr<TlsCredentials> tls;    // required when tls_ports is not empty
  LogFormat log_format = LogFormat::Text;
};

/// Mirrors SIP INVITEs over UDP and TCP on every given port, and over TLS on
/// every TLS port. The first event
/// loop runs on the given io_context, any further ones on threads of their own.
class Server {
 public:
  /// Binds every socket; throws std::system_error when it cannot.
  Server(asio::io_context& io, const ServerOptions& options, LogSink& log, Counters& counters);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The ports listened on, in the order given (0 replaced by the port picked).
  std::vector<unsigned short> ports() const;
  unsigned short port() const { return ports().front(); }
  /// The TLS ports listened on, in the order given (0 replaced by the port picked).
  std::vector<unsigned short> tls_ports() const;
  /// Starts serving; returns at once.
  void start();
  /// Closes the sockets and every open connection.
  void stop();

  /// Has every event loop note the time once per `period`, from a timer of
  /// its own, so that a loop that is stuck (or a stopped process) shows.
  void start_heartbeats(std::chrono::milliseconds period);
  /// Whether every loop has noted the time within the last `within`.
  bool loops_alive(std::chrono::milliseconds within) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirror
