/*
 * Turns a snapshot of plain counters into one text page. The renderer lists the families in a
 * fixed order, and a helper appends each to the same string, so nothing is shared between calls.
 */
#include "metrics_text.h"

#include <initializer_list>
#include <utility>

namespace mirror {
namespace {

using Samples = std::initializer_list<std::pair<const char*, uint64_t>>;  // label set, value

// Copies name, labels and help verbatim, so callers must pass text that needs no escaping; a
// newline in the help would break the page.
void family(std::string& out, const char* name, const char* type, const char* help, Samples samples) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  for (const auto& [labels, value] : samples) {
    out += name;
    // The label set brings its own braces; an empty one leaves just the name, as in
    // "kelvaro_rate_limited_total 7".
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  }
}

}  // namespace

std::string render_metrics(const MetricsSnapshot& s) {
  std::string out;
  // A starting size, not a limit: longer values make the string grow.
  out.reserve(1536);
  family(out, "kelvaro_probes_served_total", "counter", "SIP INVITE probes mirrored.",
         {{"{transport=\"udp\"}", s.probes_served_udp},
          {"{transport=\"tcp\"}", s.probes_served_tcp},
          {"{transport=\"tls\"}", s.probes_served_tls}});
  family(out, "kelvaro_bad_input_total", "counter", "Requests ignored or refused as not a plausible INVITE.",
         {{"{transport=\"udp\"}", s.bad_input_udp},
          {"{transport=\"tcp\"}", s.bad_input_tcp},
          {"{transport=\"tls\"}", s.bad_input_tls}});
  family(out, "kelvaro_tls_handshake_failed_total", "counter",
         "TLS connections refused or broken off before the handshake completed.", {{"", s.tls_handshake_failed}});
  family(out, "kelvaro_rate_limited_total", "counter", "Requests dropped by the per-source rate limit.",
         {{"", s.rate_limited}});
  // Samples within a family must differ in their labels, or they would name the same series twice.
  family(out, "kelvaro_refused_total", "counter", "TCP connections refused or closed early, by reason.",
         {{"{reason=\"connections\"}", s.refused_connections},
          {"{reason=\"per_source\"}", s.refused_per_source},
          {"{reason=\"buffered\"}", s.refused_buffered},
          {"{reason=\"fd\"}", s.refused_fd}});
  family(out, "kelvaro_log_lines_dropped_total", "counter", "Log lines dropped because the log sink was stuck.",
         {{"", s.log_lines_dropped}});
  // A gauge, since this number also falls when connections close.
  family(out, "kelvaro_tcp_connections", "gauge", "Open TCP connections.", {{"", s.tcp_connections}});
  return out;
}

}  // namespace mirror
