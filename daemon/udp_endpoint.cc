#include "udp_endpoint.h"

#include <sys/socket.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mirror {

UdpEndpoint::UdpEndpoint(asio::ip::udp::socket socket, size_t max_datagram, RequestHandler& handler, RateLimiter& rates,
                         Counters& counters)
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
  out_.reserve(BATCH * 4096);  // most batches fit; a larger one grows it once
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Room for bursts while the loop is busy or not scheduled: under a flood
  // of ~300 000 datagrams a second, 16 MiB (32 MiB of kernel accounting) hold
  // some 40 ms of it. The system caps SO_RCVBUF at net.core.rmem_max; with
  // CAP_NET_ADMIN the cap does not apply.
  const int size = 16 << 20;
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

// One recvmmsg takes up to a batch of datagrams and one sendmmsg sends all
// their replies: under a flood most are refused, and a system call per
// datagram would be most of their cost.
void UdpEndpoint::receive_available() {
  for (size_t i = 0; i < BATCH; ++i) {
    msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    msgs_[i].msg_hdr.msg_flags = 0;
  }
  int got = recvmmsg(socket_.native_handle(), msgs_.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (got <= 0) return wait();  // nothing more (or an error that concerns one peer only)
  auto now = RateLimiter::Clock::now();
  out_.clear();
  size_t replies = 0;
  for (int i = 0; i < got; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    // The bucket first, from the raw address: a flood costs no more than this.
    if (!rates_.allow(address_key(addrs_[i]), now)) {
      Counters::add(counters_.rate_limited);
      continue;
    }
    asio::ip::udp::endpoint sender;
    if (h.msg_namelen > sender.capacity()) continue;
    std::memcpy(sender.data(), &addrs_[i], h.msg_namelen);
    sender.resize(h.msg_namelen);
    if (h.msg_flags & MSG_TRUNC) {  // longer than any request we answer
      Counters::add(counters_.bad_input_udp);
      continue;
    }
    std::string_view datagram(static_cast<const char*>(iovs_[i].iov_base), msgs_[i].msg_len);
    auto sizes = handler_.on_datagram(datagram, sender.address(), sender.port(), out_);
    if (sizes.first > 0) pending_[replies++] = Pending{static_cast<size_t>(i), sizes.first, sizes.second};
  }
  send_replies(replies);
  if (static_cast<size_t>(got) < BATCH) return wait();
  // More may be waiting, and the event loop reports only new arrivals: go on
  // after the other work that is due.
  asio::post(socket_.get_executor(), [this] {
    if (!stopped_) receive_available();
  });
}

void UdpEndpoint::send_replies(size_t count) {
  // Pointers into the arena only now: it may have moved while it grew.
  size_t at = 0, n = 0;
  for (size_t k = 0; k < count; ++k) {
    const Pending& p = pending_[k];
    for (size_t size : {p.first, p.second}) {
      if (size == 0) continue;  // a one-reply answer
      send_iovs_[n] = iovec{out_.data() + at, size};
      msghdr& h = send_msgs_[n].msg_hdr;
      h = msghdr{};
      h.msg_name = &addrs_[p.datagram];
      h.msg_namelen = msgs_[p.datagram].msg_hdr.msg_namelen;
      h.msg_iov = &send_iovs_[n];
      h.msg_iovlen = 1;
      at += size;
      ++n;
    }
  }
  // A reply the system refuses for its peer is skipped; with the send queue
  // full the rest of the batch goes, as datagrams lost on the way would.
  size_t done = 0;
  while (done < n) {
    int sent =
        sendmmsg(socket_.native_handle(), send_msgs_.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    } else {
      ++done;
    }
  }
}

void UdpEndpoint::stop() {
  stopped_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace mirror
