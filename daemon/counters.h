#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mirror {

/// What the daemon has done since it started, in one place so that every
/// event loop can count and a monitoring endpoint can read them. Relaxed
/// atomics: each figure is exact, their mutual order does not matter.
struct Counters {
  using Count = std::atomic<std::uint64_t>;
  Count probes_served_udp{0};
  Count probes_served_tcp{0};
  Count bad_input_udp{0};  // not a plausible INVITE, or over a size limit
  Count bad_input_tcp{0};
  Count probes_served_tls{0};
  Count bad_input_tls{0};
  // Probes served, by the self-check's verdict on their request.
  Count verdict_unchanged_udp{0};
  Count verdict_changed_udp{0};
  Count verdict_unmarked_udp{0};
  Count verdict_unchanged_tcp{0};
  Count verdict_changed_tcp{0};
  Count verdict_unmarked_tcp{0};
  Count verdict_unchanged_tls{0};
  Count verdict_changed_tls{0};
  Count verdict_unmarked_tls{0};
  Count tls_handshake_failed{0};  // refused or broken off before the handshake completed
  Count too_large_udp{0};         // valid, but the answer would outgrow the reflection bound or a datagram
  Count rate_limited{0};          // requests refused by the per-source bucket
  Count refused_connections{0};   // closed to make room when the connection table was full
  Count refused_per_source{0};    // refused: the source already holds its share of connections
  Count refused_buffered{0};      // closed: the daemon holds too many request bytes
  Count refused_fd{0};            // accept failed for want of file descriptors
  Count refused_tls_rate{0};      // TLS connections over the per-source rate of new ones
  Count timed_out_tcp{0};         // closed by the first-byte or idle limit
  Count log_lines_dropped{0};
  Count tcp_connections{0};  // open now (a gauge; each close follows its own open)
  Count options_udp{0};      // OPTIONS health checks answered
  Count options_tcp{0};
  Count options_tls{0};

  static void add(Count& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

  /// Every figure at one moment, in the order of counter_table().
  static constexpr size_t FIGURES = 29;
  using Snapshot = std::array<std::uint64_t, FIGURES>;
  Snapshot snapshot() const;
};

/// One exported figure: a sample of a Prometheus family and, for what was
/// not served, its name in the log's count line.
struct CounterInfo {
  Counters::Count Counters::*count;
  const char* family;      // metric name; rows of one family are adjacent
  const char* type;        // "counter" or "gauge"
  const char* help;        // the family's HELP text
  const char* labels;      // "" or "{key=\"value\"}"
  const char* not_served;  // its words in the count line; nullptr: not there
};

/// Every figure the daemon exports, in the order of the metrics page.
std::span<const CounterInfo> counter_table();

/// One log line naming the events other than served probes that happened
/// between `before` and `now` ("not served: udp bad input 3, rate-limited
/// 120"), or "" when there were none. Served probes are logged one by one
/// elsewhere; dropped log lines are reported by the log itself.
std::string event_summary(const Counters::Snapshot& before, const Counters::Snapshot& now);

/// The figures in the Prometheus text exposition format (version 0.0.4):
/// one HELP and one TYPE line per family, then its samples.
std::string render_metrics(const Counters::Snapshot& figures);

}  // namespace mirror
