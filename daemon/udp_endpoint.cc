#include "udp_endpoint.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mirror {

UdpEndpoint::UdpEndpoint(asio::ip::udp::socket socket, size_t max_datagram, RequestHandler& handler,
                         RateLimiter& rates, Counters& counters)
    : socket_(std::move(socket)),
      handler_(handler),
      rates_(rates),
      counters_(counters),
      slot_(std::min<size_t>(max_datagram, 65535) + 1),
      // Left uninitialised: pages are only touched as datagrams fill them.
      buffers_(std::make_unique_for_overwrite<char[]>(BATCH * slot_)) {
  for (size_t i = 0; i < BATCH; ++i) {
    iovs_[i] = iovec{buffers_.get() + i * slot_, slot_};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Room for bursts while the loop is busy. The system caps SO_RCVBUF at
  // net.core.rmem_max; with CAP_NET_ADMIN the cap does not apply.
  const int size = 4 << 20;
  if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    socket_.set_option(asio::socket_base::receive_buffer_size(size), ignored);
}

void UdpEndpoint::start() { receive_available(); }

unsigned short UdpEndpoint::port() const {
  std::error_code ec;
  return socket_.local_endpoint(ec).port();
}

void UdpEndpoint::wait() {
  socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const std::error_code& ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    receive_available();
  });
}

// One recvmmsg takes up to a batch of datagrams: under a flood most are
// refused, and a system call per datagram would be most of their cost.
void UdpEndpoint::receive_available() {
  for (size_t i = 0; i < BATCH; ++i) {
    msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    msgs_[i].msg_hdr.msg_flags = 0;
  }
  int got = recvmmsg(socket_.native_handle(), msgs_.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (got <= 0) return wait();  // nothing more (or an error that concerns one peer only)
  auto now = RateLimiter::Clock::now();
  for (int i = 0; i < got; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    asio::ip::udp::endpoint sender;
    if (h.msg_namelen > sender.capacity()) continue;
    std::memcpy(sender.data(), &addrs_[i], h.msg_namelen);
    sender.resize(h.msg_namelen);
    if (!rates_.allow(address_key(sender.address()), now)) {
      Counters::add(counters_.rate_limited);
      continue;
    }
    if (h.msg_flags & MSG_TRUNC) {  // longer than any request we answer
      Counters::add(counters_.bad_input_udp);
      continue;
    }
    std::string_view datagram(static_cast<const char*>(iovs_[i].iov_base), msgs_[i].msg_len);
    if (!handler_.on_datagram(datagram, sender.address(), sender.port(), first_, second_)) continue;
    std::error_code ec;
    socket_.send_to(asio::buffer(first_), sender, 0, ec);
    if (!ec) socket_.send_to(asio::buffer(second_), sender, 0, ec);
  }
  if (static_cast<size_t>(got) < BATCH) return wait();
  // More may be waiting, and the event loop reports only new arrivals: go on
  // after the other work that is due.
  asio::post(socket_.get_executor(), [this] {
    if (!stopped_) receive_available();
  });
}

void UdpEndpoint::stop() {
  stopped_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace mirror
