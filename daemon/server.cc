#include "server.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "connection_set.h"
#include "request_handler.h"
#include "source_limits.h"
#include "tcp_listener.h"
#include "udp_endpoint.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// On "::" one socket serves both families, IPv4 clients arriving as
// ::ffff:a.b.c.d. Said explicitly: with net.ipv6.bindv6only=1 the system
// would make it IPv6 only.
void serve_both_families(asio::ip::udp::socket& s, const udp::endpoint& at) {
  if (at.address().is_v6()) s.set_option(asio::ip::v6_only(false));
}

// A TCP socket listening on `address`:`port` (0: any free port).
tcp::acceptor listen_tcp(asio::io_context& io, const asio::ip::address& address, unsigned short port) {
  tcp::acceptor acceptor(io);
  acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4());
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false));
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(address, port));
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

// A UDP socket for every event loop on one port: each loop waits on a socket
// of its own, and the system spreads the datagrams over them by their
// addresses, so that no datagram wakes more than one loop. The first socket
// is bound plainly, which fails while anyone else holds the port; it admits
// the others to its group (SO_REUSEPORT) and leaves the group's door shut
// behind them by dropping the option: a socket bound later, whoever's, finds
// the port taken. Between the two steps (a few system calls) a process of the
// same user asking for SO_REUSEPORT could join.
std::vector<udp::socket> bind_udp(const std::vector<asio::io_context*>& loops, const udp::endpoint& at) {
  std::vector<udp::socket> sockets;
  sockets.emplace_back(*loops.front(), at.protocol());
  serve_both_families(sockets.front(), at);
  sockets.front().bind(at);
  if (loops.size() == 1) return sockets;
  const int on = 1, off = 0;
  int first = sockets.front().native_handle();
  if (setsockopt(first, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    throw std::system_error(errno, std::system_category(), "SO_REUSEPORT");
  std::error_code ec;
  for (size_t i = 1; i < loops.size() && !ec; ++i) {
    udp::socket& s = sockets.emplace_back(*loops[i], at.protocol());
    if (setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec = std::error_code(errno, std::system_category());
    if (!ec) serve_both_families(s, at);
    if (!ec) s.bind(sockets.front().local_endpoint(), ec);
  }
  // Shut the door even when a member failed: the port is then given up whole.
  int closed = setsockopt(first, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
  if (ec) throw std::system_error(ec, "udp bind");
  if (closed != 0) throw std::system_error(errno, std::system_category(), "SO_REUSEPORT");
  return sockets;
}

// Binds a TCP acceptor and the UDP sockets of every loop to the same port.
// With port 0 the system picks the TCP port; the UDP sockets must then get
// the same one, which may be taken: try a few times. The acceptor does not
// allow SO_REUSEPORT, and the UDP group admits no one once formed, so no
// other process can bind the port while the daemon serves it, nor this one
// while another does.
std::pair<tcp::acceptor, std::vector<udp::socket>> bind_port(const std::vector<asio::io_context*>& loops,
                                                             const asio::ip::address& address, unsigned short wanted) {
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor acceptor = listen_tcp(*loops.front(), address, wanted);
    try {
      return {std::move(acceptor), bind_udp(loops, udp::endpoint(address, acceptor.local_endpoint().port()))};
    } catch (const std::system_error& e) {
      if (wanted != 0 || attempt >= 50) throw std::system_error(e.code(), "udp bind");
    }
  }
}

// Another descriptor for the same listening socket, for another event loop:
// the loops wait on one acceptor per port, and whichever is free takes what arrives.
int duplicate(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::system_category(), "dup");
  return copy;
}

// The row of the descriptor shortage in a snapshot.
const size_t FD_ROW = [] {
  auto table = counter_table();
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].count == &Counters::refused_fd) return i;
  return table.size();
}();

// The byte cap, raised where needed to hold one request of the largest size
// with its answer: a cap below that would refuse every such request.
size_t byte_cap(const ServerOptions& o) {
  size_t request = o.max_header + o.max_body + 1;
  return std::max(o.max_buffered, request + answer_size_bound(o.max_header, o.max_body));
}

// One event loop: its own descriptors for the sockets of every port, its own
// connections. Loops share only the sockets, the per-source tables, the byte
// cap, the counters and the log.
struct Loop {
  std::unique_ptr<asio::io_context> owned;
  asio::io_context& io;
  RequestHandler handler;
  ConnectionSet connections;
  std::vector<std::unique_ptr<TcpListener>> listeners;
  std::vector<std::unique_ptr<TcpListener>> tls_listeners;
  std::vector<std::unique_ptr<UdpEndpoint>> endpoints;
  asio::steady_timer heartbeat_timer;
  std::atomic<std::chrono::steady_clock::rep> heartbeat{0};  // steady_clock ticks
  bool stopping = false;                                     // on the loop's own thread only

  Loop(std::unique_ptr<asio::io_context> own, asio::io_context& context, const ServerOptions& o,
       SharedConnectionState& shared, LogSink& log, Counters& counters)
      : owned(std::move(own)),
        io(context),
        handler(RequestLimits{o.max_header, o.max_body}, counters, log, o.log_format),
        connections(context,
                    ConnectionLimits{std::max<size_t>(1, o.max_connections), o.first_byte_timeout, o.idle_timeout,
                                     byte_cap(o), o.max_header + o.max_body},
                    shared, handler, counters),
        heartbeat_timer(context) {}

  void beat(std::chrono::milliseconds period) {
    if (stopping) return;
    heartbeat.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    heartbeat_timer.expires_after(period);
    heartbeat_timer.async_wait([this, period](const std::error_code& ec) {
      if (!ec) beat(period);
    });
  }

  void add(tcp::acceptor acceptor, udp::socket socket, const ServerOptions& o, RateLimiter& rates, Counters& counters) {
    listeners.push_back(std::make_unique<TcpListener>(std::move(acceptor), connections, counters));
    endpoints.push_back(
        std::make_unique<UdpEndpoint>(std::move(socket), o.max_header + o.max_body, handler, rates, counters));
  }

  void stop() {
    stopping = true;
    heartbeat_timer.cancel();
    for (auto& l : listeners) l->stop();
    for (auto& l : tls_listeners) l->stop();
    for (auto& e : endpoints) e->stop();
    connections.stop();
  }
};

}  // namespace

struct Server::Impl {
  LogSink& log;
  Counters& counters;
  RateLimiter rates;
  RateLimiter handshakes;  // new TLS connections
  SharedConnectionState shared;
  std::vector<std::unique_ptr<Loop>> loops;  // the first runs on the caller's io_context
  std::vector<std::thread> threads;
  asio::steady_timer report_timer;
  Counters::Snapshot reported{};
  bool stopped = false;

  Impl(asio::io_context& io, const ServerOptions& o, LogSink& log_sink, Counters& c)
      : log(log_sink),
        counters(c),
        rates(o.rate, o.burst, RateLimiter::DEFAULT_SLOTS, o.ipv6_prefix),
        handshakes(o.tls_rate, std::max(1.0, 2 * o.tls_rate), RateLimiter::DEFAULT_SLOTS, o.ipv6_prefix),
        shared(o.max_connections_per_source, o.ipv6_prefix),
        report_timer(io) {
    const size_t n = std::max<size_t>(1, o.threads);
    for (size_t i = 0; i < n; ++i) {
      auto own = i == 0 ? nullptr : std::make_unique<asio::io_context>(1);
      asio::io_context& context = i == 0 ? io : *own;
      loops.push_back(std::make_unique<Loop>(std::move(own), context, o, shared, log, counters));
    }
    auto address = asio::ip::make_address(o.address);
    std::vector<asio::io_context*> contexts;
    for (auto& loop : loops) contexts.push_back(&loop->io);
    for (unsigned short wanted : o.ports) {
      auto [acceptor, sockets] = bind_port(contexts, address, wanted);
      for (size_t i = 1; i < n; ++i) {
        Loop& loop = *loops[i];
        tcp::acceptor a(loop.io, acceptor.local_endpoint().protocol(), duplicate(acceptor.native_handle()));
        loop.add(std::move(a), std::move(sockets[i]), o, rates, counters);
      }
      loops.front()->add(std::move(acceptor), std::move(sockets.front()), o, rates, counters);
    }
    for (unsigned short wanted : o.tls_ports) {
      // TCP only, shared by the loops like the other ports.
      tcp::acceptor acceptor = listen_tcp(loops.front()->io, address, wanted);
      for (size_t i = 1; i < n; ++i) {
        Loop& loop = *loops[i];
        tcp::acceptor a(loop.io, acceptor.local_endpoint().protocol(), duplicate(acceptor.native_handle()));
        loop.tls_listeners.push_back(
            std::make_unique<TcpListener>(std::move(a), loop.connections, counters, o.tls.get(), &handshakes));
      }
      loops.front()->tls_listeners.push_back(std::make_unique<TcpListener>(
          std::move(acceptor), loops.front()->connections, counters, o.tls.get(), &handshakes));
    }
  }

  // Everything but served probes is logged as counts, at most once a second.
  void report() {
    report_timer.expires_after(std::chrono::seconds(1));
    report_timer.async_wait([this](const std::error_code& ec) {
      if (ec || stopped) return;
      auto now = counters.snapshot();
      std::string line = event_summary(reported, now);
      // Running out of descriptors is the operator's to fix; the rest is what clients did.
      if (!line.empty()) log.log(now[FD_ROW] != reported[FD_ROW] ? Priority::Warning : Priority::Info, line);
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
  for (auto& l : impl_->loops.front()->listeners) out.push_back(l->port());
  return out;
}

std::vector<unsigned short> Server::tls_ports() const {
  std::vector<unsigned short> out;
  for (auto& l : impl_->loops.front()->tls_listeners) out.push_back(l->port());
  return out;
}

void Server::start() {
  impl_->reported = impl_->counters.snapshot();
  impl_->report();
  for (auto& loop : impl_->loops) {
    for (auto& e : loop->endpoints) e->start();
    for (auto& l : loop->listeners) l->start();
    for (auto& l : loop->tls_listeners) l->start();
  }
  for (size_t i = 1; i < impl_->loops.size(); ++i)
    impl_->threads.emplace_back([&io = impl_->loops[i]->io] { io.run(); });
}

void Server::start_heartbeats(std::chrono::milliseconds period) {
  for (auto& loop : impl_->loops) {
    loop->heartbeat.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    asio::post(loop->io, [&loop = *loop, period] { loop.beat(period); });
  }
}

bool Server::loops_alive(std::chrono::milliseconds within) const {
  const auto now = std::chrono::steady_clock::now();
  for (auto& loop : impl_->loops) {
    std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(loop->heartbeat.load(std::memory_order_relaxed)));
    if (now - last > within) return false;
  }
  return true;
}

// Called on the first loop's thread; every other loop stops on its own.
void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->report_timer.cancel();
  impl_->loops.front()->stop();
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    Loop& loop = *impl_->loops[i];
    asio::post(loop.io, [&loop] {
      loop.stop();
      loop.io.stop();
    });
  }
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace mirror
