#include "tcp_listener.h"

namespace mirror {

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor, ConnectionSet& connections, Counters& counters,
                         const TlsCredentials* tls, RateLimiter* handshakes)
    : acceptor_(std::move(acceptor)),
      connections_(connections),
      counters_(counters),
      tls_(tls),
      handshakes_(handshakes),
      backoff_(acceptor_.get_executor()) {}

void TcpListener::start() { accept(); }

unsigned short TcpListener::port() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void TcpListener::accept() {
  // The peer's address comes with the accept: no system call of its own per connection.
  acceptor_.async_accept(peer_, [this](const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
      Counters::add(counters_.refused_fd);
      // As for a full table: the connection that has gone longest without a
      // whole request gives its descriptor to the newcomer; when another
      // loop gives it, the accept waits the backoff for it to come free.
      if (connections_.free_descriptor()) return accept();
      backoff_.expires_after(FD_BACKOFF);
      backoff_.async_wait([this](const std::error_code& timer_ec) {
        if (!timer_ec && !stopped_) accept();
      });
      return;
    }
    if (!ec && tls_ && handshakes_ && !handshakes_->allow(address_key(peer_.address()), RateLimiter::Clock::now())) {
      Counters::add(counters_.refused_tls_rate);
      return accept();  // the socket closes with this scope
    }
    // Each new TLS client starts with the credentials as they are now.
    if (!ec) connections_.admit(std::move(socket), peer_, tls_ ? tls_->current() : nullptr);
    accept();  // other errors (a client gone before accept) concern that client only
  });
}

void TcpListener::stop() {
  stopped_ = true;
  std::error_code ignored;
  backoff_.cancel();
  acceptor_.close(ignored);
}

}  // namespace mirror
