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
  void send_replies(size_t count);
  asio::ip::udp::socket socket_;
  RequestHandler& handler_;
  RateLimiter& rates_;
  Counters& counters_;
  static constexpr size_t BATCH = 64;
  size_t slot_;                      // bytes per datagram: one more than any we answer
  std::unique_ptr<char[]> buffers_;  // BATCH slots
  std::array<iovec, BATCH> iovs_{};
  std::array<sockaddr_storage, BATCH> addrs_{};
  std::array<mmsghdr, BATCH> msgs_{};
  // Replies of one batch, built one after the other into `out_` (its room
  // kept from batch to batch) and sent with one sendmmsg.
  struct Pending {
    size_t datagram;  // index in the received batch: the reply goes to its sender
    size_t first, second;
  };
  std::string out_;
  std::array<Pending, BATCH> pending_{};
  std::array<iovec, 2 * BATCH> send_iovs_{};
  std::array<mmsghdr, 2 * BATCH> send_msgs_{};
  bool stopped_ = false;
};

}  // namespace mirror
