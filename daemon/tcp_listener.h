#pragma once

#include <chrono>

#include <asio.hpp>

#include "connection_set.h"
#include "counters.h"
#include "source_limits.h"
#include "tls_credentials.h"

namespace mirror {

/// Accepts TCP connections on one bound acceptor and hands them to a
/// connection set, as TLS connections when given credentials. When the process is out of file descriptors, the set's
/// connection that has gone longest without a whole request is closed for
/// the newcomer; with none to close it waits a moment before trying again:
/// retrying at once would only spin. New TLS connections beyond a source's
/// rate (`handshakes`) are closed at once: each would cost a signature.
class TcpListener {
 public:
  static constexpr std::chrono::milliseconds FD_BACKOFF{100};

  TcpListener(asio::ip::tcp::acceptor acceptor, ConnectionSet& connections, Counters& counters,
              const TlsCredentials* tls = nullptr, RateLimiter* handshakes = nullptr);
  void start();
  void stop();
  unsigned short port() const;

 private:
  void accept();
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint peer_;  // filled in by the accept in flight
  ConnectionSet& connections_;
  Counters& counters_;
  const TlsCredentials* tls_;
  RateLimiter* handshakes_;
  asio::steady_timer backoff_;
  bool stopped_ = false;
};

}  // namespace mirror
