/*
 * Gives asynchronous sockets blocking steps that end by a deadline. Connecting, sending and
 * filling the buffer each start an operation whose handler sets a local flag, then run the event
 * loop in wait() until the flag is set or time is up. The same loop repeats a UDP datagram when
 * its next gap has passed, so resends happen while a later read is waiting. Received bytes gather
 * in one buffer, and what a read does not take stays for the next. A socket must be opened,
 * connected or adopted before sending or reading.
 */
#include "deadline_socket.h"

#include <algorithm>

#include "text/text.h"

namespace kelvaro {
namespace {

std::string describe(const std::error_code& ec) {
  if (ec == asio::error::eof) return EOF_TEXT;
  return ec.message();
}

template <typename Endpoint>
std::string numeric(const Endpoint& endpoint) {
  return sondar::host_port(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

template <typename Socket>
std::string connection_of(const Socket& socket) {
  std::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    auto peer = socket.remote_endpoint(ec);
    // Without both addresses the "Sent from" line cannot be written; the
    // connection is broken anyway, so the step fails.
    if (!ec) return numeric(local) + " to " + numeric(peer);
  }
  throw StepError{StepError::Other, ec.message()};
}

template <typename Socket, typename Endpoint>
std::error_code open_and_bind(Socket& socket, const Endpoint& local) {
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  return ec;
}

}  // namespace

StepError step_error(const std::error_code& ec, std::string text) {
  StepError::Kind kind = StepError::Other;
  if (ec == asio::error::connection_refused) kind = StepError::Refused;
  if (ec == asio::error::address_in_use) kind = StepError::AddressInUse;
  return {kind, std::move(text)};
}

void DeadlineSocket::open_udp(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& peer) {
  udp_.emplace(context_);
  std::error_code ec = open_and_bind(*udp_, local);
  if (!ec) udp_->connect(peer, ec);
  if (ec) throw step_error(ec, ec.message());
}

// Peers are tried in order and the last error is the one reported; an empty list reports
// host_not_found. A failed bind or a passed deadline ends the whole attempt without trying the
// remaining peers.
void DeadlineSocket::connect_tcp(const asio::ip::tcp::endpoint& local,
                                 const std::vector<asio::ip::tcp::endpoint>& peers, Clock::time_point deadline) {
  std::error_code result = asio::error::host_not_found;
  for (const auto& peer : peers) {
    tcp_.emplace(context_);
    if (std::error_code ec = open_and_bind(*tcp_, local)) throw step_error(ec, ec.message());
    bool done = false;
    tcp_->async_connect(peer, [&](const std::error_code& e) {
      done = true;
      result = e;
    });
    wait(done, deadline);
    if (!result) break;
  }
  if (result) throw step_error(result, result.message());
  std::error_code ignored;
  tcp_->set_option(asio::ip::tcp::no_delay(true), ignored);
}

void DeadlineSocket::adopt(asio::ip::tcp::socket socket) { tcp_.emplace(std::move(socket)); }
void DeadlineSocket::adopt(asio::ip::udp::socket socket) { udp_.emplace(std::move(socket)); }

std::string DeadlineSocket::connection_text() const {
  if (udp_) return connection_of(*udp_);
  if (tcp_) return connection_of(*tcp_);
  throw StepError{StepError::Other, "not connected"};
}

unsigned short DeadlineSocket::local_port() const {
  std::error_code ec;
  if (udp_) return udp_->local_endpoint(ec).port();
  if (tcp_) return tcp_->local_endpoint(ec).port();
  return 0;
}

void DeadlineSocket::wait(const bool& done, Clock::time_point deadline) {
  // A loop that ran out of work stays stopped and would run nothing more, so each wait begins by
  // restarting it.
  context_.restart();
  while (!done) {
    // Wakes at the earlier of the two times. With 5 seconds left and a resend due in 0.5, the loop
    // returns at 0.5 with nothing run, resends and goes on waiting for the deadline.
    Clock::time_point until = std::min(deadline, next_send_);
    if (context_.run_one_until(until) > 0) continue;
    if (context_.stopped() || until == deadline) break;
    resend();
  }
  if (done) return;
  // The pending handler refers to the caller's local variables and buffer. Cancelling and then
  // running the loop dry lets it finish while they still exist; otherwise a later wait would let
  // it write into a dead stack frame.
  std::error_code ignored;
  if (udp_) udp_->cancel(ignored);
  if (tcp_) tcp_->cancel(ignored);
  context_.restart();
  context_.run();
  throw StepError{StepError::Expired, EXPIRED_TEXT};
}

void DeadlineSocket::send(std::string_view data, Clock::time_point deadline) {
  bool done = false;
  std::error_code result;
  auto handler = [&](const std::error_code& ec, size_t) {
    done = true;
    result = ec;
  };
  if (layer_)
    layer_->async_write(data, handler);
  else if (udp_)
    udp_->async_send(asio::buffer(data), handler);
  else if (tcp_)
    asio::async_write(*tcp_, asio::buffer(data), handler);
  else
    throw StepError{StepError::Other, "not connected"};
  wait(done, deadline);
  if (result) throw step_error(result, describe(result));
  // Gaps are armed once the datagram has gone out, so resend_after must come before send. The
  // bytes are copied because `data` need not outlive this call.
  if (udp_ && !layer_) {
    sends_ = 1;
    if (!gaps_.empty()) {
      resent_.assign(data);
      next_send_ = Clock::now() + gaps_.front();
    }
  }
}

// The same bytes once more; a failure is as good as a datagram lost on the
// way: the wait for the answer goes on.
void DeadlineSocket::resend() {
  std::error_code ignored;
  udp_->send(asio::buffer(resent_), 0, ignored);
  ++sends_;
  gaps_.erase(gaps_.begin());
  // With gaps of 0.5 and 1 second, datagrams go out at 0, 0.5 and 1.5 and sends_ ends at 3; the
  // maximum time then leaves wait() only the deadline.
  next_send_ = gaps_.empty() ? Clock::time_point::max() : Clock::now() + gaps_.front();
}

// Appends the next datagram (UDP) or the next bytes (TCP) to the buffer.
// Answers false at the end of the stream, then and ever after.
bool DeadlineSocket::fill(Clock::time_point deadline) {
  if (ended_) return false;
  if (!is_open()) throw StepError{StepError::Other, "not connected"};
  static constexpr size_t CHUNK = 65536;  // one whole UDP datagram always fits
  // With a joiner the datagram lands apart and the joiner says what of it joins the stream.
  const bool joined = udp_ && joiner_;
  size_t old_size = buffer_.size();
  if (joined)
    datagram_.resize(CHUNK);
  else
    buffer_.resize(old_size + CHUNK);
  bool done = false;
  std::error_code result;
  size_t got = 0;
  auto handler = [&](const std::error_code& ec, size_t n) {
    done = true;
    result = ec;
    got = n;
  };
  auto space = joined ? asio::buffer(datagram_) : asio::buffer(buffer_.data() + old_size, CHUNK);
  if (layer_)
    layer_->async_read_some(space, handler);
  else if (udp_)
    udp_->async_receive(space, handler);
  else
    tcp_->async_read_some(space, handler);
  try {
    wait(done, deadline);
  } catch (...) {
    // Drops the room added for this read, so its filler bytes are not taken for received data by a
    // later read.
    buffer_.resize(old_size);
    throw;
  }
  if (joined) {
    if (!result) joiner_(std::string_view(datagram_.data(), got), buffer_);
  } else {
    buffer_.resize(old_size + got);
  }
  if (result == asio::error::eof) {
    ended_ = true;
    return false;
  }
  if (result) throw step_error(result, describe(result));
  return true;
}

std::string DeadlineSocket::take(size_t n) {
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  scanned_ = 0;
  return out;
}

std::string DeadlineSocket::read_until(std::string_view mark, Clock::time_point deadline, size_t limit) {
  for (;;) {
    // Steps back by one byte less than the mark, which may be split between two reads: with 100
    // bytes scanned and a 4-byte mark the search resumes at 97.
    size_t from = scanned_ >= mark.size() ? scanned_ - mark.size() + 1 : 0;
    size_t pos = buffer_.find(mark, from);
    if (pos != std::string::npos) return take(pos + mark.size());
    scanned_ = buffer_.size();
    // Checked after the search, so a mark already in the buffer is found even when the buffer
    // exceeds the limit.
    if (buffer_.size() > limit) throw StepError{StepError::Other, "response header too large"};
    if (!fill(deadline)) {
      if (buffer_.empty()) throw StepError{StepError::Other, EOF_TEXT};
      return take(buffer_.size());
    }
  }
}

std::string DeadlineSocket::read_bytes(size_t n, Clock::time_point deadline) {
  if (n == 0) return {};
  while (buffer_.size() < n) {
    // A stream that ends early gives a short result, not an error, so a caller that needs all `n`
    // bytes must check the size.
    if (!fill(deadline)) {
      if (buffer_.empty()) throw StepError{StepError::Other, EOF_TEXT};
      break;
    }
  }
  return take(std::min(n, buffer_.size()));
}

}  // namespace kelvaro
