#pragma once

// Clients that talk to the real kelvaro-daemon (test_support/daemon_process.h)
// the way the probe does, for the tests that attack it over real sockets.
#include <functional>
#include <string>
#include <vector>

#include "daemon_process.h"

namespace mirror::testing {

/// The sum of the numbers right after `what` ("rate-limited 120") or, with
/// `before`, right before it ("12 log lines dropped").
unsigned long long sum_of(const std::string& text, const std::string& what, bool before = false);

/// Source address number `i` for attackers and probes: 127.0.1.i.
inline std::string source(int i) { return "127.0.1." + std::to_string(i); }

/// The probe's request from `local_ip` to `server_ip` (UDP or TCP in its Via).
std::string probe_request(const std::string& local_ip, const std::string& server_ip, const std::string& transport,
                          int local_port = 5060, int server_port = 5060);

/// One UDP exchange from `from_ip`: answers the bytes of every datagram that
/// came back within `timeout_ms`, joined (empty: no answer).
std::string udp_exchange(unsigned short port, const std::string& from_ip, const std::string& request,
                         int timeout_ms = 2000, int expected_datagrams = 2);

/// A whole probe over UDP or TCP from `from_ip`: sends the probe's request and
/// answers whether both responses came back mirroring it within the time limit.
bool probe(unsigned short port, const std::string& transport, const std::string& from_ip, int timeout_ms = 2000);

/// Probes from 127.0.0.1 over UDP and TCP in turn, ten at least, until
/// `progressed` holds or a minute has passed, however the threads beside them
/// are scheduled; answers how many were sent and how many were answered.
struct ProbeCount {
  int sent = 0;
  int answered = 0;
};
ProbeCount probe_until(unsigned short port, const std::function<bool()>& progressed);

/// A TCP socket connected from `from_ip` (non-blocking), or -1.
int connect_from(unsigned short port, const std::string& from_ip);

/// Decodes and joins the bodies of `count` response pairs (100 and 500) in
/// `stream`; false while they are not all complete.
bool mirrors_of(const std::string& stream, int count, std::string& mirrors);

/// The page GET /metrics answers on `port` of 127.0.0.1, HTTP headers included.
std::string metrics_page(unsigned short port);
/// The metrics page once it holds every one of `lines`, or as it was after 10 s.
std::string metrics_page_with(unsigned short port, const std::vector<std::string>& lines);
/// The port of the daemon's "metrics on http://127.0.0.1:PORT/metrics" line, 0 when none comes.
unsigned short metrics_port_of(DaemonProcess& daemon);

}  // namespace mirror::testing
