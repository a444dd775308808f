#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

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
  /// Datagrams longer than `max_datagram` are refused unread.
  UdpEndpoint(asio::ip::udp::socket socket, size_t max_datagram, RequestHandler& handler, RateLimiter& rates,
              Counters& counters);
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
  static constexpr size_t BATCH = 32;
  size_t slot_;                      // bytes per datagram: one more than any we answer
  std::unique_ptr<char[]> buffers_;  // BATCH slots
  std::array<iovec, BATCH> iovs_{};
  std::array<sockaddr_storage, BATCH> addrs_{};
  std::array<mmsghdr, BATCH> msgs_{};
  std::string first_, second_;
  bool stopped_ = false;
};

}  // namespace mirror
