#include "options.h"

#include <algorithm>
#include <thread>

#include <asio/ip/address.hpp>

#include "metrics_http.h"

namespace mirror {

const char* const USAGE =
    "Usage: kelvaro-daemon [OPTION]...\n"
    "\n"
    "Mirrors SIP INVITE requests for the kelvaro SIP ALG probe over UDP and TCP,\n"
    "and over TLS when given a TLS port.\n"
    "\n"
    "  --address ADDR          address to listen on (default 0.0.0.0)\n"
    "  --port PORT             UDP and TCP port (default 5060; 0 picks a free one);\n"
    "                          give it again to listen on several ports\n"
    "\n"
    "Limits (each holds for the whole daemon, the connection cap split evenly over\n"
    "its threads; see README, 'Running it on a public address'):\n"
    "  --rate N                UDP requests a second served per source address\n"
    "                          (default 10; 0: no limit)\n"
    "  --burst N               UDP requests a source may send at once (default 20)\n"
    "  --max-connections N     open TCP connections (default 512); when full, the one\n"
    "                          longest without a whole request is closed for a newcomer\n"
    "  --max-connections-per-source N\n"
    "                          open TCP connections per source address (default 16)\n"
    "  --first-byte-timeout SECONDS\n"
    "                          close TCP clients silent for this long (default 2)\n"
    "  --idle-timeout SECONDS  close TCP clients that have not sent a whole request\n"
    "                          for this long (default 5)\n"
    "  --max-header BYTES      request line and headers (default 16384)\n"
    "  --max-body BYTES        request body (default 8192)\n"
    "  --max-buffered BYTES    request and unsent response bytes held over all TCP\n"
    "                          connections (default 33554432); past it the largest\n"
    "                          holders are closed\n"
    "\n"
    "TLS (off unless a TLS port is given):\n"
    "  --tls-port PORT         TCP port for SIP over TLS (5061 is usual; 0 picks a\n"
    "                          free one); give it again for several\n"
    "  --tls-cert FILE         certificate chain, PEM, the server's own first\n"
    "  --tls-key FILE          its private key, PEM, unencrypted; read once at start\n"
    "                          (SIGHUP re-reads both when it can, keeping open\n"
    "                          connections)\n"
    "\n"
    "  --threads N             event loops, sharing the sockets of every port\n"
    "                          (default: the number of CPUs)\n"
    "  --metrics ADDR:PORT     serve the counters for Prometheus on plain HTTP\n"
    "                          (GET /metrics; IPv6 as [ADDR]:PORT; default off)\n"
    "  -h, --help              show this text\n"
    "\n"
    "Answered are plausible INVITEs only; over UDP only when the reply is at most\n"
    "three times the request. Runs in the foreground until SIGINT or SIGTERM. Logs\n"
    "to standard output one line per probe served and, at most once a second, one\n"
    "line counting what was not served; it never waits for a slow log reader.\n";

namespace {

bool parse_number(const std::string& text, unsigned long long min, unsigned long long max, unsigned long long& value) {
  if (text.empty() || text.size() > 15) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value >= min && value <= max;
}

// Seconds with up to three decimals ("0.5"), from 0.001 to 3600.
bool parse_seconds(const std::string& text, std::chrono::milliseconds& value) {
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  unsigned long long s = 0, ms = 0;
  if (whole.empty() || !parse_number(whole, 0, 3600, s)) return false;
  if (dot != std::string::npos) {
    if (fraction.empty() || fraction.size() > 3 || !parse_number(fraction, 0, 999, ms)) return false;
    while (fraction.size() < 3) fraction += '0', ms *= 10;
  }
  value = std::chrono::milliseconds(s * 1000 + ms);
  return value.count() > 0 && value.count() <= 3600 * 1000;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  ServerOptions& o = cl.server;
  o.threads = std::max(1u, std::thread::hardware_concurrency());
  bool port_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
      return cl;
    }
    const bool has_value = i + 1 < args.size();
    const std::string v = has_value ? args[i + 1] : "";
    unsigned long long n = 0;
    auto number = [&](unsigned long long min, unsigned long long max, size_t& out) {
      if (!has_value || !parse_number(v, min, max, n)) {
        cl.error = arg + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      out = static_cast<size_t>(n);
      return true;
    };
    auto seconds = [&](std::chrono::milliseconds& out) {
      if (has_value && parse_seconds(v, out)) return true;
      cl.error = arg + " needs a number of seconds from 0.001 to 3600";
      return false;
    };
    size_t count = 0;
    bool ok = true;
    if (arg == "--address") {
      std::error_code ec;
      asio::ip::make_address(v, ec);
      if (!has_value || ec) {
        cl.error = has_value ? "not an IP address: " + v : "--address needs a value";
        return cl;
      }
      o.address = v;
    } else if (arg == "--metrics") {
      cl.metrics = has_value ? parse_metrics_endpoint(v) : std::nullopt;
      if (!cl.metrics) {
        cl.error = "--metrics needs ADDR:PORT";
        return cl;
      }
    } else if (arg == "--port") {
      if (!port_given) o.ports.clear();
      port_given = true;
      ok = number(0, 65535, count);
      if (ok) o.ports.push_back(static_cast<unsigned short>(count));
    } else if (arg == "--tls-port") {
      ok = number(0, 65535, count);
      if (ok) o.tls_ports.push_back(static_cast<unsigned short>(count));
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      if (!has_value || v.empty()) {
        cl.error = arg + " needs a file name";
        return cl;
      }
      (arg == "--tls-cert" ? cl.tls_cert : cl.tls_key) = v;
    } else if (arg == "--idle-timeout") {
      ok = seconds(o.idle_timeout);
    } else if (arg == "--first-byte-timeout") {
      ok = seconds(o.first_byte_timeout);
    } else if (arg == "--max-connections") {
      ok = number(1, 1000000, o.max_connections);
    } else if (arg == "--max-connections-per-source") {
      ok = number(1, 1000000, o.max_connections_per_source);
    } else if (arg == "--max-header") {
      ok = number(64, 1 << 20, o.max_header);
    } else if (arg == "--max-body") {
      ok = number(0, 16 << 20, o.max_body);
    } else if (arg == "--max-buffered") {
      ok = number(1, 1ULL << 40, o.max_buffered);
    } else if (arg == "--threads") {
      ok = number(1, 1024, o.threads);
    } else if (arg == "--rate") {
      ok = number(0, 1000000, count);
      o.rate = static_cast<double>(count);
    } else if (arg == "--burst") {
      ok = number(1, 1000000, count);
      o.burst = static_cast<double>(count);
    } else {
      cl.error = "unknown option: " + arg;
      return cl;
    }
    if (!ok) return cl;
    ++i;  // every option but --help takes a value
  }
  const bool files = !cl.tls_cert.empty() || !cl.tls_key.empty();
  if (!o.tls_ports.empty() && (cl.tls_cert.empty() || cl.tls_key.empty()))
    cl.error = "--tls-port needs --tls-cert and --tls-key";
  else if (o.tls_ports.empty() && files)
    cl.error = "--tls-cert and --tls-key need --tls-port";
  return cl;
}

}  // namespace mirror
