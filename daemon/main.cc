// kelvaro-daemon: answers every plausible SIP INVITE with the request as it
// arrived, Base64-encoded in two SIP responses, over UDP and TCP.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <asio.hpp>

#include "fd_limit.h"
#include "log_sink.h"
#include "metrics_http.h"
#include "metrics_text.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  // A log reader that goes away must not take the daemon with it: the write
  // then fails with EPIPE and logging stops.
  signal(SIGPIPE, SIG_IGN);
  // Request buffers past 128 KiB come from mmap and go back to the system when
  // freed; glibc would otherwise raise this threshold after the first such
  // free and keep the memory of a body flood in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  auto cl = mirror::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.help) {
    std::cout << mirror::USAGE;
    return 0;
  }
  if (!cl.error.empty()) {
    std::cerr << "kelvaro-daemon: " << cl.error << "\n"
              << "Try 'kelvaro-daemon --help'.\n";
    return 2;
  }
  mirror::ServerOptions& options = cl.server;
  if (!options.tls_ports.empty()) {
    // Read now, before anything listens: a key that cannot be read is a bad start.
    try {
      options.tls = std::make_shared<mirror::TlsCredentials>(cl.tls_cert, cl.tls_key);
    } catch (const std::runtime_error& e) {
      std::cerr << "kelvaro-daemon: " << e.what() << "\n";
      return 2;
    }
  }
  // Standard streams, the event loop's own descriptors, two per port, a margin.
  auto fds = mirror::fit_fd_limit(options.max_connections, 32 + 2 * options.ports.size() + options.tls_ports.size());
  options.max_connections = fds.max_connections;

  mirror::Counters counters;
  mirror::QueuedLog log(STDOUT_FILENO, counters.log_lines_dropped);
  asio::io_context io(1);
  std::unique_ptr<mirror::Server> server;
  try {
    server = std::make_unique<mirror::Server>(io, options, log, counters);
  } catch (const std::system_error& e) {
    std::cerr << "kelvaro-daemon: cannot listen on " << options.address << ": " << e.code().message() << "\n";
    return 2;
  }
  std::unique_ptr<mirror::MetricsServer> metrics;
  if (cl.metrics) {
    try {
      metrics = std::make_unique<mirror::MetricsServer>(io, *cl.metrics, [&counters] {
        auto c = counters.snapshot();
        return mirror::render_metrics({c.served_udp, c.served_tcp, c.bad_udp, c.bad_tcp, c.rate_limited,
                                       c.refused_connections, c.refused_per_source, c.refused_buffered, c.refused_fd,
                                       c.log_lines_dropped,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(
                                           0, counters.tcp_connections.load(std::memory_order_relaxed))),
                                       c.served_tls, c.bad_tls, c.tls_handshake_failed});
      });
    } catch (const std::system_error& e) {
      std::cerr << "kelvaro-daemon: cannot serve metrics on " << cl.metrics->address().to_string() << ":"
                << cl.metrics->port() << ": " << e.code().message() << "\n";
      return 2;
    }
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    if (metrics) metrics->stop();
    server->stop();
    io.stop();
  });
  // SIGHUP: new TLS connections get the certificate files as they are now;
  // open ones keep theirs. Without TLS it is ignored rather than fatal.
  asio::signal_set reload(io, SIGHUP);
  std::function<void()> wait_reload = [&] {
    reload.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      if (options.tls) {
        auto problem = options.tls->reload();
        log.write(mirror::timestamp() + (problem ? " tls certificate not reloaded, the previous one stays: " + *problem
                                                 : std::string(" tls certificate reloaded")));
      }
      wait_reload();
    });
  };
  wait_reload();
  server->start();
  for (unsigned short port : server->ports()) log.write("listening on " + options.address + ":" + std::to_string(port));
  for (unsigned short port : server->tls_ports())
    log.write("listening on " + options.address + ":" + std::to_string(port) + " (tls)");
  if (metrics) {
    auto at = metrics->local_endpoint();
    log.write(mirror::timestamp() + " metrics on http://" +
              (at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string()) + ":" +
              std::to_string(at.port()) + "/metrics");
  }
  if (!fds.note.empty()) log.write(mirror::timestamp() + " " + fds.note);
  io.run();
  log.write(mirror::timestamp() + " stopped");
  return 0;
}
