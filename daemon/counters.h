#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mirror {

/// What the daemon has done since it started, in one place so that every
/// event loop can count and a monitoring endpoint can read them. Relaxed
/// atomics: each figure is exact, their mutual order does not matter.
struct Counters {
  using Count = std::atomic<std::uint64_t>;
  Count probes_served_udp{0};
  Count probes_served_tcp{0};
  Count bad_input_udp{0};  // not a plausible INVITE, over a limit, or a reply too large for UDP
  Count bad_input_tcp{0};
  Count probes_served_tls{0};
  Count bad_input_tls{0};
  Count tls_handshake_failed{0};  // refused or broken off before the handshake completed
  Count rate_limited{0};          // requests refused by the per-source bucket
  Count refused_connections{0};   // closed to make room when the connection table was full
  Count refused_per_source{0};    // refused: the source already holds its share of connections
  Count refused_buffered{0};      // closed: the daemon holds too many request bytes
  Count refused_fd{0};            // accept failed for want of file descriptors
  Count timed_out_tcp{0};         // closed by the first-byte or idle limit
  Count log_lines_dropped{0};
  std::atomic<std::int64_t> tcp_connections{0};  // open now (a gauge)

  /// A plain copy of the counts.
  struct Snapshot {
    std::uint64_t served_udp, served_tcp, bad_udp, bad_tcp, rate_limited, refused_connections, refused_per_source,
        refused_buffered, refused_fd, timed_out_tcp, log_lines_dropped, served_tls, bad_tls, tls_handshake_failed;
  };
  Snapshot snapshot() const;

  static void add(Count& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

/// One log line naming the events other than served probes that happened
/// between `before` and `now` ("ignored: udp bad input 3, rate-limited 120"),
/// or "" when there were none. Served probes are logged one by one elsewhere;
/// dropped log lines are reported by the log itself.
std::string event_summary(const Counters::Snapshot& before, const Counters::Snapshot& now);

}  // namespace mirror
