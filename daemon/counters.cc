/*
 * Turns the daemon's live counters into text by way of one constant table: a log line of events
 * that were not served, and a Prometheus page. snapshot() copies the atomics into an array indexed
 * by table row, and event_summary() and render_metrics() walk that array beside the same rows, so
 * a figure meets its words by position alone. Moving a row therefore reorders the page and the log
 * line, and the rows of one family must stay together.
 */
#include "counters.h"

namespace mirror {
namespace {

using C = Counters;
// Help texts used by several rows are named once, so the rows of a family agree; render_metrics()
// prints the text of a family's first row and ignores the rest.
constexpr const char* SERVED = "SIP INVITE probes mirrored.";
constexpr const char* BAD = "Requests ignored or refused as not a plausible INVITE.";
constexpr const char* OPTIONS = "SIP OPTIONS health checks answered with 200 OK.";
constexpr const char* VERDICTS =
    "Probes mirrored, by whether their request arrived as the probe built it (unchanged), changed on the way "
    "(changed), or carried no self-check mark (unmarked).";
constexpr const char* REFUSED = "TCP connections refused or closed early, by reason.";

// In the order of the metrics page; the count line names the rows that have
// words for it in the same order, which is the order it has always had.
constexpr CounterInfo TABLE[] = {
    {&C::probes_served_udp, "kelvaro_probes_served_total", "counter", SERVED, "{transport=\"udp\"}", nullptr},
    {&C::probes_served_tcp, "kelvaro_probes_served_total", "counter", SERVED, "{transport=\"tcp\"}", nullptr},
    {&C::probes_served_tls, "kelvaro_probes_served_total", "counter", SERVED, "{transport=\"tls\"}", nullptr},
    {&C::bad_input_udp, "kelvaro_bad_input_total", "counter", BAD, "{transport=\"udp\"}", "udp bad input"},
    {&C::bad_input_tcp, "kelvaro_bad_input_total", "counter", BAD, "{transport=\"tcp\"}", "tcp bad input"},
    {&C::bad_input_tls, "kelvaro_bad_input_total", "counter", BAD, "{transport=\"tls\"}", "tls bad input"},
    {&C::too_large_udp, "kelvaro_too_large_total", "counter",
     "Valid INVITEs left unanswered because the answer would be too large for the request.", "{transport=\"udp\"}",
     "udp too large to answer"},
    {&C::rate_limited, "kelvaro_rate_limited_total", "counter", "Requests dropped by the per-source rate limit.", "",
     "rate-limited"},
    {&C::timed_out_tcp, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"timed_out\"}", "tcp timed out"},
    {&C::refused_connections, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"connections\"}",
     "tcp closed for room"},
    {&C::refused_per_source, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"per_source\"}",
     "tcp refused per source"},
    {&C::refused_buffered, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"buffered\"}",
     "tcp refused over buffer cap"},
    {&C::refused_fd, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"fd\"}",
     "accept failed for want of descriptors"},
    {&C::refused_tls_rate, "kelvaro_refused_total", "counter", REFUSED, "{reason=\"tls_rate\"}",
     "tls refused over handshake rate"},
    {&C::tls_handshake_failed, "kelvaro_tls_handshake_failed_total", "counter",
     "TLS connections refused or broken off before the handshake completed.", "", "tls handshake failed"},
    {&C::log_lines_dropped, "kelvaro_log_lines_dropped_total", "counter",
     "Log lines dropped because the log sink was stuck.", "", nullptr},
    {&C::tcp_connections, "kelvaro_tcp_connections", "gauge", "Open TCP connections.", "", nullptr},
    {&C::options_udp, "kelvaro_options_total", "counter", OPTIONS, "{transport=\"udp\"}", nullptr},
    {&C::options_tcp, "kelvaro_options_total", "counter", OPTIONS, "{transport=\"tcp\"}", nullptr},
    {&C::options_tls, "kelvaro_options_total", "counter", OPTIONS, "{transport=\"tls\"}", nullptr},
    {&C::verdict_unchanged_udp, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"udp\",verdict=\"unchanged\"}", nullptr},
    {&C::verdict_changed_udp, "kelvaro_verdicts_total", "counter", VERDICTS, "{transport=\"udp\",verdict=\"changed\"}",
     nullptr},
    {&C::verdict_unmarked_udp, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"udp\",verdict=\"unmarked\"}", nullptr},
    {&C::verdict_unchanged_tcp, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"tcp\",verdict=\"unchanged\"}", nullptr},
    {&C::verdict_changed_tcp, "kelvaro_verdicts_total", "counter", VERDICTS, "{transport=\"tcp\",verdict=\"changed\"}",
     nullptr},
    {&C::verdict_unmarked_tcp, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"tcp\",verdict=\"unmarked\"}", nullptr},
    {&C::verdict_unchanged_tls, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"tls\",verdict=\"unchanged\"}", nullptr},
    {&C::verdict_changed_tls, "kelvaro_verdicts_total", "counter", VERDICTS, "{transport=\"tls\",verdict=\"changed\"}",
     nullptr},
    {&C::verdict_unmarked_tls, "kelvaro_verdicts_total", "counter", VERDICTS,
     "{transport=\"tls\",verdict=\"unmarked\"}", nullptr},
};
// The loops below index TABLE with i up to FIGURES, so a shorter table would be read past its end
// and a longer one would lose its last rows. A new counter needs three edits together: the field,
// its row, and FIGURES, say from 29 to 30.
static_assert(std::size(TABLE) == Counters::FIGURES);
// A counter added to the struct without a row here would never be exported.
static_assert(sizeof(Counters) == Counters::FIGURES * sizeof(Counters::Count));

}  // namespace

// The span views a constant array that lives as long as the program; callers may keep it and free
// nothing.
std::span<const CounterInfo> counter_table() { return TABLE; }

Counters::Snapshot Counters::snapshot() const {
  Snapshot s;
  // The index is the table row, not the field's place in the struct: s[2] is probes_served_tls,
  // though the third field declared is bad_input_udp. Other threads may count between two of these
  // loads.
  for (size_t i = 0; i < FIGURES; ++i) s[i] = (this->*TABLE[i].count).load(std::memory_order_relaxed);
  return s;
}

// `before` must be the older snapshot, since the difference is unsigned and would wrap to a huge
// number. The one gauge, which can fall, has no words in the table and so never reaches the
// subtraction.
std::string event_summary(const Counters::Snapshot& before, const Counters::Snapshot& now) {
  std::string out;
  for (size_t i = 0; i < Counters::FIGURES; ++i) {
    if (!TABLE[i].not_served || now[i] == before[i]) continue;
    // An empty `out` means no event was named yet, so the prefix appears once and a quiet interval
    // still returns "".
    out += out.empty() ? "not served: " : ", ";
    out += TABLE[i].not_served;
    out += ' ';
    out += std::to_string(now[i] - before[i]);
  }
  return out;
}

std::string render_metrics(const Counters::Snapshot& figures) {
  std::string out;
  out.reserve(2048);
  for (size_t i = 0; i < Counters::FIGURES; ++i) {
    const CounterInfo& row = TABLE[i];
    // Compares the text of the names, as equal literals need not share an address. The test for i
    // == 0 comes first to keep TABLE[i - 1] in range.
    if (i == 0 || std::string_view(row.family) != TABLE[i - 1].family) {
      out += "# HELP ";
      out += row.family;
      out += ' ';
      out += row.help;
      out += "\n# TYPE ";
      out += row.family;
      out += ' ';
      out += row.type;
      out += '\n';
    }
    out += row.family;
    // With empty labels the sample has no braces, as in "kelvaro_rate_limited_total 8".
    out += row.labels;
    out += ' ';
    out += std::to_string(figures[i]);
    out += '\n';
  }
  return out;
}

}  // namespace mirror
