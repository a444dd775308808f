// kelvaro-daemon: answers every plausible SIP INVITE with the request as it
// arrived, Base64-encoded in two SIP responses, over UDP and TCP.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <asio.hpp>

#include "fd_limit.h"
#include "log_sink.h"
#include "metrics_http.h"
#include "options.h"
#include "server.h"
#include "sondar_config.h"

namespace {

// A daemon started with a standard stream closed would hand that descriptor
// to the first socket or epoll it opens, and the log would go there (or
// nowhere). /dev/null takes each closed one of 0-2 first.
void fill_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

std::string url_host(const asio::ip::address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

}  // namespace

int main(int argc, char** argv) {
  fill_standard_streams();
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
  if (cl.version) {
    // TLS and the metrics endpoint are always built in on the platforms the daemon builds for.
    std::cout << "kelvaro-daemon " << sondar_config::Version << " (features: tls metrics)\n";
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
  // Standard streams, the event loop's own descriptors, two per port, a
  // margin, and the metrics server's listener, poller and connections.
  const size_t metrics_fds = cl.metrics ? mirror::MetricsServerLimits{}.max_connections + 3 : 0;
  auto fds = mirror::fit_fd_limit(options.max_connections,
                                  32 + 2 * options.ports.size() + options.tls_ports.size() + metrics_fds);
  options.max_connections = fds.max_connections;

  mirror::Counters counters;
  mirror::QueuedLog queued(STDOUT_FILENO, counters.log_lines_dropped);
  mirror::JsonLines json_lines(queued);
  mirror::LogSink& log =
      options.log_format == mirror::LogFormat::json ? static_cast<mirror::LogSink&>(json_lines) : queued;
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
      metrics = std::make_unique<mirror::MetricsServer>(
          *cl.metrics, [&counters] { return mirror::render_metrics(counters.snapshot()); });
    } catch (const std::system_error& e) {
      std::cerr << "kelvaro-daemon: cannot serve metrics on " << url_host(cl.metrics->address()) << ":"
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
    log.write(mirror::timestamp() + " metrics on http://" + url_host(at.address()) + ":" + std::to_string(at.port()) +
              "/metrics");
  }
  if (!fds.note.empty()) log.write(mirror::timestamp() + " " + fds.note);
  io.run();
  log.write(mirror::timestamp() + " stopped");
  return 0;
}
