#pragma once

#include <array>
#include <string>

#include <asio.hpp>

#include "counters.h"
#include "request_handler.h"
#include "source_limits.h"

namespace mirror {

/// Serves the datagrams arriving on one bound UDP socket. A datagram from a
/// source over its rate costs a table look-up and a count: no reply, no log
/// line, no allocation.
class UdpEndpoint {
 public:
  UdpEndpoint(asio::ip::udp::socket socket, RequestHandler& handler, RateLimiter& rates, Counters& counters);
  void start();
  void stop();
  unsigned short port() const;

 private:
  void wait();
  void receive_available();
  asio::ip::udp::socket socket_;
  RequestHandler& handler_;
  RateLimiter& rates_;
  Counters& counters_;
  std::array<char, 65536> datagram_{};
  std::string first_, second_;
  bool stopped_ = false;
};

}  // namespace mirror
