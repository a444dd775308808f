#include "udp_endpoint.h"

namespace mirror {
namespace {

// Datagrams taken per wake-up before other work gets its turn.
constexpr int BATCH = 64;

}  // namespace

UdpEndpoint::UdpEndpoint(asio::ip::udp::socket socket, RequestHandler& handler, RateLimiter& rates,
                         Counters& counters)
    : socket_(std::move(socket)), handler_(handler), rates_(rates), counters_(counters) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Room for bursts while the loop is busy; the system may cap it lower.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
}

void UdpEndpoint::start() { wait(); }

unsigned short UdpEndpoint::port() const {
  std::error_code ec;
  return socket_.local_endpoint(ec).port();
}

void UdpEndpoint::wait() {
  socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const std::error_code& ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    receive_available();
    wait();
  });
}

void UdpEndpoint::receive_available() {
  asio::ip::udp::endpoint sender;
  for (int i = 0; i < BATCH; ++i) {
    std::error_code ec;
    size_t n = socket_.receive_from(asio::buffer(datagram_), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) continue;  // e.g. an ICMP error from an earlier reply: it concerns that peer only
    if (!rates_.allow(address_key(sender.address()), RateLimiter::Clock::now())) {
      Counters::add(counters_.rate_limited);
      continue;
    }
    if (!handler_.on_datagram(std::string_view(datagram_.data(), n), sender.address(), sender.port(), first_, second_))
      continue;
    socket_.send_to(asio::buffer(first_), sender, 0, ec);
    if (!ec) socket_.send_to(asio::buffer(second_), sender, 0, ec);
  }
}

void UdpEndpoint::stop() {
  stopped_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace mirror
