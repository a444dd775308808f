#include "server.h"

#include "connection_set.h"
#include "request_handler.h"
#include "source_limits.h"
#include "tcp_listener.h"
#include "udp_endpoint.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Binds a TCP acceptor and a UDP socket to the same port. With port 0 the
// system picks the TCP port; the UDP socket must then get the same one,
// which may be taken: try a few times.
std::pair<tcp::acceptor, udp::socket> bind_port(asio::io_context& io, const asio::ip::address& address,
                                                unsigned short wanted) {
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor acceptor(io);
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(address, wanted));
    acceptor.listen(asio::socket_base::max_listen_connections);
    udp::socket socket(io);
    socket.open(address.is_v6() ? udp::v6() : udp::v4());
    std::error_code ec;
    socket.bind(udp::endpoint(address, acceptor.local_endpoint().port()), ec);
    if (!ec) return {std::move(acceptor), std::move(socket)};
    if (wanted != 0 || attempt >= 50) throw std::system_error(ec, "udp bind");
  }
}

}  // namespace

struct Server::Impl {
  asio::io_context& io;
  LogSink& log;
  Counters& counters;
  RequestHandler handler;
  RateLimiter rates;
  SharedConnectionState shared;
  ConnectionSet connections;
  std::vector<std::unique_ptr<TcpListener>> listeners;
  std::vector<std::unique_ptr<UdpEndpoint>> endpoints;
  asio::steady_timer report_timer;
  Counters::Snapshot reported{};
  bool stopped = false;

  Impl(asio::io_context& context, const ServerOptions& o, LogSink& log_sink, Counters& c)
      : io(context),
        log(log_sink),
        counters(c),
        handler(RequestLimits{o.max_header, o.max_body}, c, log_sink),
        rates(o.rate, o.burst),
        shared(o.max_connections_per_source),
        connections(context,
                    ConnectionLimits{o.max_connections, o.first_byte_timeout, o.idle_timeout, o.max_buffered,
                                     o.max_header + o.max_body},
                    shared, handler, c),
        report_timer(context) {
    auto address = asio::ip::make_address(o.address);
    for (unsigned short port : o.ports) {
      auto [acceptor, socket] = bind_port(io, address, port);
      listeners.push_back(std::make_unique<TcpListener>(std::move(acceptor), connections, counters));
      endpoints.push_back(std::make_unique<UdpEndpoint>(std::move(socket), handler, rates, counters));
    }
  }

  // Everything but served probes is logged as counts, at most once a second.
  void report() {
    report_timer.expires_after(std::chrono::seconds(1));
    report_timer.async_wait([this](const std::error_code& ec) {
      if (ec || stopped) return;
      auto now = counters.snapshot();
      std::string line = event_summary(reported, now);
      if (!line.empty()) log.write(timestamp() + " " + line);
      reported = now;
      report();
    });
  }
};

Server::Server(asio::io_context& io, const ServerOptions& options, LogSink& log, Counters& counters)
    : impl_(std::make_unique<Impl>(io, options, log, counters)) {}

Server::~Server() { stop(); }

std::vector<unsigned short> Server::ports() const {
  std::vector<unsigned short> out;
  for (auto& l : impl_->listeners) out.push_back(l->port());
  return out;
}

void Server::start() {
  impl_->reported = impl_->counters.snapshot();
  impl_->report();
  for (auto& e : impl_->endpoints) e->start();
  for (auto& l : impl_->listeners) l->start();
}

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->report_timer.cancel();
  for (auto& l : impl_->listeners) l->stop();
  for (auto& e : impl_->endpoints) e->stop();
  impl_->connections.stop();
}

}  // namespace mirror
