#pragma once

#include <cstdint>
#include <string>

namespace mirror {

/// The daemon's counters at one moment, as plain numbers. The server keeps its
/// own (atomic, per thread) counters and copies them into this for a scrape.
struct MetricsSnapshot {
  uint64_t probes_served_udp = 0;
  uint64_t probes_served_tcp = 0;
  uint64_t bad_input_udp = 0;
  uint64_t bad_input_tcp = 0;
  uint64_t rate_limited = 0;
  uint64_t refused_connections = 0;  // the connection table was full
  uint64_t refused_per_source = 0;   // one source held too many connections
  uint64_t refused_buffered = 0;     // the global cap on buffered request bytes
  uint64_t refused_fd = 0;           // accept failed for lack of descriptors
  uint64_t log_lines_dropped = 0;
  uint64_t tcp_connections = 0;  // a gauge: open now (TLS ones included)
  uint64_t probes_served_tls = 0;
  uint64_t bad_input_tls = 0;
  uint64_t tls_handshake_failed = 0;
};

/// The snapshot in the Prometheus text exposition format (version 0.0.4):
/// one HELP and one TYPE line per metric family, then its samples.
std::string render_metrics(const MetricsSnapshot& s);

}  // namespace mirror
