#include "counters.h"

namespace mirror {

Counters::Snapshot Counters::snapshot() const {
  auto v = [](const Count& c) { return c.load(std::memory_order_relaxed); };
  return {v(probes_served_udp),   v(probes_served_tcp),  v(bad_input_udp),    v(bad_input_tcp),       v(rate_limited),
          v(refused_connections), v(refused_per_source), v(refused_buffered), v(refused_fd),          v(timed_out_tcp),
          v(log_lines_dropped),   v(probes_served_tls),  v(bad_input_tls),    v(tls_handshake_failed)};
}

std::string event_summary(const Counters::Snapshot& before, const Counters::Snapshot& now) {
  std::string out;
  auto item = [&](const char* what, std::uint64_t Counters::Snapshot::*field) {
    std::uint64_t n = now.*field - before.*field;
    if (n == 0) return;
    out += out.empty() ? "not served: " : ", ";
    out += what;
    out += " " + std::to_string(n);
  };
  using S = Counters::Snapshot;
  item("udp bad input", &S::bad_udp);
  item("tcp bad input", &S::bad_tcp);
  item("tls bad input", &S::bad_tls);
  item("tls handshake failed", &S::tls_handshake_failed);
  item("rate-limited", &S::rate_limited);
  item("tcp timed out", &S::timed_out_tcp);
  item("tcp closed for room", &S::refused_connections);
  item("tcp refused per source", &S::refused_per_source);
  item("tcp refused over buffer cap", &S::refused_buffered);
  item("accept failed for want of descriptors", &S::refused_fd);
  return out;
}

}  // namespace mirror
