// kelvaro-daemon: answers every plausible SIP INVITE with the request as it
// arrived, Base64-encoded in two SIP responses, over UDP and TCP.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <asio.hpp>

#include "fd_limit.h"
#include "log_sink.h"
#include "metrics_http.h"
#include "options.h"
#include "process_metrics.h"
#include "server.h"
#include "service_notify.h"
#include "sondar_config.h"
#include "text/text.h"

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

std::string endpoint_text(const asio::ip::address& a, unsigned short port) {
  return sondar::host_port(a.to_string(), std::to_string(port));
}

// A fatal error at start, on standard error; under journald as an error.
int fail(const std::string& message, const char* more = nullptr) {
  const char* prefix = mirror::is_journal_stream(STDERR_FILENO) ? "<3>" : "";
  std::cerr << prefix << "kelvaro-daemon: " << message << "\n";
  if (more) std::cerr << prefix << more << "\n";
  return 2;
}

// The one line that says what runs: version, every listening address, threads, limits.
std::string startup_line(const mirror::CommandLine& cl, const mirror::Server& server,
                         const mirror::MetricsServer* metrics) {
  const std::string& address = cl.server.address;
  std::string line = std::string("kelvaro-daemon ") + sondar_config::Version + " started:";
  for (unsigned short port : server.ports())
    line += " udp+tcp " + sondar::host_port(address, std::to_string(port)) + ",";
  for (unsigned short port : server.tls_ports())
    line += " tls " + sondar::host_port(address, std::to_string(port)) + ",";
  if (metrics) {
    auto at = metrics->local_endpoint();
    line += " metrics " + endpoint_text(at.address(), at.port()) + ",";
  }
  line += " threads " + std::to_string(cl.server.threads) + "; " + mirror::describe_limits(cl);
  return line;
}

// Pings systemd's watchdog while every event loop shows life: a stuck loop,
// or a stopped process, stops the pings and the manager restarts the daemon.
void watch(asio::steady_timer& timer, const mirror::Server& server, std::chrono::milliseconds period) {
  timer.expires_after(period);
  timer.async_wait([&timer, &server, period](const std::error_code& ec) {
    if (ec) return;
    if (server.loops_alive(period)) mirror::service::watchdog_ping();
    watch(timer, server, period);
  });
}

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
  mirror::ServiceFigures figures;
  figures.start_time = mirror::unix_seconds();
  figures.reload_time = figures.start_time;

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
  if (!cl.error.empty()) return fail(cl.error, "Try 'kelvaro-daemon --help'.");
  mirror::ServerOptions& options = cl.server;
  if (!options.tls_ports.empty()) {
    // Read now, before anything listens: a key that cannot be read is a bad start.
    try {
      options.tls = std::make_shared<mirror::TlsCredentials>(cl.tls_cert, cl.tls_key);
    } catch (const std::runtime_error& e) {
      return fail(e.what());
    }
    figures.certificate_not_after = options.tls->not_after();
  }
  // Standard streams, the event loop's own descriptors, two per port, a
  // margin, and the metrics server's listener, poller and connections.
  const size_t metrics_fds = cl.metrics ? mirror::MetricsServerLimits{}.max_connections + 3 : 0;
  auto fds = mirror::fit_fd_limit(options.max_connections,
                                  32 + 2 * options.ports.size() + options.tls_ports.size() + metrics_fds);
  options.max_connections = fds.max_connections;

  mirror::Counters counters;
  mirror::QueuedLog queued(STDOUT_FILENO, counters.log_lines_dropped, 1 << 20,
                           mirror::LogStyle{mirror::is_journal_stream(STDOUT_FILENO), cl.log_sources});
  mirror::JsonLines json_lines(queued);
  mirror::LogSink& log =
      options.log_format == mirror::LogFormat::Json ? static_cast<mirror::LogSink&>(json_lines) : queued;
  asio::io_context io(1);
  std::unique_ptr<mirror::Server> server;
  try {
    server = std::make_unique<mirror::Server>(io, options, log, counters);
  } catch (const std::system_error& e) {
    return fail("cannot listen on " + options.address + ": " + e.code().message());
  }
  std::unique_ptr<mirror::MetricsServer> metrics;
  if (cl.metrics) {
    try {
      metrics = std::make_unique<mirror::MetricsServer>(*cl.metrics, [&counters, &figures] {
        return mirror::render_metrics(counters.snapshot()) +
               mirror::render_service_metrics(figures, sondar_config::Version);
      });
    } catch (const std::system_error& e) {
      return fail("cannot serve metrics on " + endpoint_text(cl.metrics->address(), cl.metrics->port()) + ": " +
                  e.code().message());
    } catch (const std::runtime_error& e) {
      return fail(std::string("cannot serve metrics: ") + e.what());  // the library is missing
    }
  }
  asio::steady_timer watchdog(io);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    mirror::service::stopping();
    watchdog.cancel();
    if (metrics) metrics->stop();
    server->stop();
    io.stop();
  });
  // SIGHUP: new TLS connections get the certificate files as they are now;
  // open ones keep theirs. Without TLS there is nothing to re-read.
  asio::signal_set reload(io, SIGHUP);
  std::function<void()> wait_reload = [&] {
    reload.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      mirror::service::reloading();
      std::optional<std::string> problem;
      if (options.tls) problem = options.tls->reload();
      figures.reload_success = !problem;
      figures.reload_time = mirror::unix_seconds();
      if (problem) {
        log.log(mirror::Priority::Warning, "tls certificate not reloaded, the previous one stays: " + *problem);
      } else if (options.tls) {
        figures.certificate_not_after = options.tls->not_after();
        log.log(mirror::Priority::Notice, "tls certificate reloaded");
      }
      mirror::service::ready();
      wait_reload();
    });
  };
  wait_reload();
  server->start();
  using mirror::Priority;
  for (unsigned short port : server->ports())
    log.log(Priority::Notice, "listening on " + sondar::host_port(options.address, std::to_string(port)), false);
  for (unsigned short port : server->tls_ports())
    log.log(Priority::Notice, "listening on " + sondar::host_port(options.address, std::to_string(port)) + " (tls)",
            false);
  if (metrics) {
    auto at = metrics->local_endpoint();
    log.log(Priority::Notice, "metrics on http://" + endpoint_text(at.address(), at.port()) + "/metrics");
  }
  if (!fds.note.empty()) log.log(Priority::Warning, fds.note);
  log.log(Priority::Notice, startup_line(cl, *server, metrics.get()));
  if (auto interval = mirror::service::watchdog_interval(); interval.count() > 0) {
    // Loops note the time four times per interval and are checked twice per
    // interval: a healthy one is never older than the check allows.
    auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
    server->start_heartbeats(half / 2);
    watch(watchdog, *server, half);
  }
  mirror::service::ready();
  io.run();
  log.log(Priority::Notice, "stopped");
  return 0;
}
