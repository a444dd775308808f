/*
 * Turns the argument list into a CommandLine through getopt_long, and prints the limits back as
 * option text. parse_command_line fills in the defaults that depend on the machine, then hands
 * each option with a value to apply, which checks it and writes it into the result or sets
 * cl.error. The first error ends the reading, so a caller has to look at cl.error before using the
 * other fields. Rules that span several options, such as TLS ports needing both files, are checked
 * once the whole list is read. getopt_long works on process-wide globals, so two parses must not
 * run at the same time.
 */
#include "options.h"

#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <type_traits>

#include <asio/ip/address.hpp>

#include "metrics_http.h"
#include "text/text.h"

namespace mirror {

const char* const USAGE =
    "Usage: kelvaro-daemon [OPTION]...\n"
    "\n"
    "Mirrors SIP INVITE requests for the kelvaro SIP ALG probe over UDP and TCP,\n"
    "and over TLS when given a TLS port.\n"
    "\n"
    "  --address ADDR          address to listen on (default ::, IPv6 and IPv4 alike;\n"
    "                          0.0.0.0 on a machine without IPv6)\n"
    "  --port PORT             UDP and TCP port (default 5060; 0 picks a free one);\n"
    "                          give it again to listen on several ports\n"
    "\n"
    "Limits (each holds for the whole daemon, the connection cap split evenly over\n"
    "its threads; see 'Running it on a public address' in\n"
    "/usr/share/doc/kelvaro-daemon/README.md):\n"
    "  --rate N                UDP requests a second served per source address\n"
    "                          (default 10; 0: no limit)\n"
    "  --ipv6-prefix N         IPv6 sources are counted per network of N leading bits\n"
    "                          by every per-source limit (32 to 128; default 64)\n"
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
    "  --tls-rate N            new TLS connections a second accepted per source\n"
    "                          address, bursts of twice that (default 10; 0: no\n"
    "                          limit); each costs a signature\n"
    "\n"
    "  --threads N             event loops, sharing the sockets of every port\n"
    "                          (default: the number of CPUs)\n"
    "  --metrics ADDR:PORT     serve the counters for Prometheus on plain HTTP\n"
    "                          (GET /metrics; IPv6 as [ADDR]:PORT, every address\n"
    "                          as :PORT; default off)\n"
    "  --log-format text|json  one line per event for people (default), or one\n"
    "                          JSON object per line for a log pipeline\n"
    "  --log-sources full|none whether log lines show clients' addresses and ports\n"
    "                          (default full); counters are the same either way\n"
    "  -h, --help              show this text\n"
    "  --version               show the version and the build's features\n"
    "\n"
    "Answered are plausible INVITEs (mirrored) and OPTIONS (200 OK, a health check);\n"
    "over UDP only when the two replies are at most three times the request or\n"
    "2 KiB more than it, whichever is larger. Runs in the foreground until SIGINT\n"
    "or SIGTERM. Logs to standard output one line per probe served and, at most\n"
    "once a second, one line counting what was not served; it never waits for a\n"
    "slow log reader.\n";

namespace {

// Long options only, apart from -h; `val` tells them apart.
namespace opt {
// Numbering starts at 256, above any single character, so that no value can be mistaken for 'h',
// 'V' or the '?' and ':' that getopt_long returns for bad input.
enum Option : int {
  Address = 256,
  Port,
  Rate,
  Burst,
  MaxConnections,
  MaxConnectionsPerSource,
  FirstByteTimeout,
  IdleTimeout,
  MaxHeader,
  MaxBody,
  MaxBuffered,
  Threads,
  Metrics,
  TlsPort,
  TlsCert,
  TlsKey,
  TlsRate,
  Ipv6Prefix,
  LogFormat,
  LogSources,
};
}  // namespace opt

// With a null flag pointer getopt_long returns `val` itself, which apply then switches on, so a
// new option needs a row here, an enum value and a case there. required_argument takes both
// "--port 5060" and "--port=5060". The row of zeros ends the table and has to stay last.
constexpr option LONG_OPTIONS[] = {
    {"address", required_argument, nullptr, opt::Address},
    {"port", required_argument, nullptr, opt::Port},
    {"rate", required_argument, nullptr, opt::Rate},
    {"burst", required_argument, nullptr, opt::Burst},
    {"max-connections", required_argument, nullptr, opt::MaxConnections},
    {"max-connections-per-source", required_argument, nullptr, opt::MaxConnectionsPerSource},
    {"first-byte-timeout", required_argument, nullptr, opt::FirstByteTimeout},
    {"idle-timeout", required_argument, nullptr, opt::IdleTimeout},
    {"max-header", required_argument, nullptr, opt::MaxHeader},
    {"max-body", required_argument, nullptr, opt::MaxBody},
    {"max-buffered", required_argument, nullptr, opt::MaxBuffered},
    {"threads", required_argument, nullptr, opt::Threads},
    {"metrics", required_argument, nullptr, opt::Metrics},
    {"tls-port", required_argument, nullptr, opt::TlsPort},
    {"tls-cert", required_argument, nullptr, opt::TlsCert},
    {"tls-key", required_argument, nullptr, opt::TlsKey},
    {"tls-rate", required_argument, nullptr, opt::TlsRate},
    {"ipv6-prefix", required_argument, nullptr, opt::Ipv6Prefix},
    {"log-format", required_argument, nullptr, opt::LogFormat},
    {"log-sources", required_argument, nullptr, opt::LogSources},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Looks the value up in the option table, so messages carry the full long name even when the user
// typed a shortened one that getopt_long accepted. The test of o.name skips the closing row, whose
// name is null.
std::string name_of(int val) {
  for (const option& o : LONG_OPTIONS)
    if (o.name && o.val == val) return std::string("--") + o.name;
  return "?";
}

// Seconds with up to three decimals ("0.5"), from 0.001 to 3600.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  // Without a dot this is npos, and substr(0, npos) below is then the whole text.
  size_t dot = text.find('.');
  auto whole = sondar::parse_decimal<unsigned>(text.substr(0, dot));
  // Bounding the whole part first keeps the multiplication by 1000 below small. A fraction on top
  // of 3600 still passes here and is caught by the last check.
  if (!whole || *whole > 3600) return std::nullopt;
  unsigned ms = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    auto f = sondar::parse_decimal<unsigned>(fraction);
    // The length is tested on the text and not on the number: "1.0005" has a fraction that parses
    // to 5 but is four digits long, and is refused.
    if (!f || fraction.size() > 3) return std::nullopt;
    // Scales by the number of digits, since leading zeros are lost in the parsed number: "5" gives
    // 500 ms, "25" gives 250 ms and "025" gives 25 ms.
    ms = *f * (fraction.size() == 1 ? 100 : fraction.size() == 2 ? 10 : 1);
  }
  std::chrono::milliseconds value(*whole * 1000ull + ms);
  // Refuses what only shows in the sum: "0.000" comes to 0 ms, and "3600.5" to 3600500 ms, more
  // than an hour.
  if (value.count() == 0 || value > std::chrono::hours(1)) return std::nullopt;
  return value;
}

// Reads one option's value into `cl`; false (with cl.error set) when it is bad.
bool apply(CommandLine& cl, int val, const std::string& v, bool& port_given) {
  ServerOptions& o = cl.server;
  // Both bounds are inclusive and also appear in the message, so changing a range changes what the
  // user reads. `out` is written only on success, and its type is deduced anew for each field.
  auto number = [&](unsigned long long min, unsigned long long max, auto& out) {
    // Parsed in the widest type first, so that 65536 for a port is seen as too large instead of
    // wrapping to 0 in an unsigned short.
    auto n = sondar::parse_decimal<unsigned long long>(v);
    if (!n || *n < min || *n > max) {
      cl.error = name_of(val) + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
      return false;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return true;
  };
  // The counterpart of `number` for durations. The range in its message is written out by hand and
  // has to follow the limits in parse_seconds.
  auto seconds = [&](std::chrono::milliseconds& out) {
    auto s = parse_seconds(v);
    if (!s) {
      cl.error = name_of(val) + " needs a number of seconds from 0.001 to 3600";
      return false;
    }
    out = *s;
    return true;
  };
  switch (val) {
    case opt::Address: {
      std::error_code ec;
      // Only the verdict is used; the address is kept as the text the user gave. The overload with
      // an error code reports bad text without throwing, and a host name such as example.org fails
      // because nothing is looked up.
      asio::ip::make_address(v, ec);
      if (ec) {
        cl.error = "not an IP address: " + v;
        return false;
      }
      o.address = v;
      return true;
    }
    case opt::Metrics:
      // Assigned before it is checked, so a bad value also clears the endpoint of an earlier
      // --metrics; with two good ones the last wins.
      cl.metrics = parse_metrics_endpoint(v);
      if (!cl.metrics) cl.error = "--metrics needs ADDR:PORT or :PORT";
      return cl.metrics.has_value();
    case opt::LogSources:
      if (v != "full" && v != "none") {
        cl.error = "--log-sources needs full or none";
        return false;
      }
      cl.log_sources = v == "full";
      return true;
    case opt::Port: {
      // The first --port replaces the default; later ones add to it.
      if (!port_given) o.ports.clear();
      // Kept by the caller across calls, so "--port 1 --port 2" ends as {1, 2} without the
      // default. A bad first value leaves the list empty, with cl.error set.
      port_given = true;
      unsigned short port = 0;
      if (!number(0, 65535, port)) return false;
      o.ports.push_back(port);
      return true;
    }
    case opt::TlsPort: {
      unsigned short port = 0;
      if (!number(0, 65535, port)) return false;
      // Added without clearing anything first: an empty list is how parse_command_line knows that
      // no TLS port was given.
      o.tls_ports.push_back(port);
      return true;
    }
    case opt::TlsCert:
    case opt::TlsKey:
      // An empty name has to be refused here, because parse_command_line takes an empty tls_cert
      // or tls_key to mean that the option was absent.
      if (v.empty()) {
        cl.error = name_of(val) + " needs a file name";
        return false;
      }
      (val == opt::TlsCert ? cl.tls_cert : cl.tls_key) = v;
      return true;
    case opt::IdleTimeout:
      return seconds(o.idle_timeout);
    case opt::FirstByteTimeout:
      return seconds(o.first_byte_timeout);
    case opt::MaxConnections:
      return number(1, 1000000, o.max_connections);
    case opt::MaxConnectionsPerSource:
      return number(1, 1000000, o.max_connections_per_source);
    case opt::MaxHeader:
      return number(64, 1 << 20, o.max_header);
    case opt::MaxBody:
      return number(0, 16 << 20, o.max_body);
    case opt::MaxBuffered:
      // The unsigned long long literal is needed: shifting a 32-bit int by 40 bits is undefined.
      return number(1, 1ULL << 40, o.max_buffered);
    case opt::Threads:
      return number(1, 1024, o.threads);
    case opt::Rate:
      return number(0, 1000000, o.rate);
    // Unlike the two rates, where 0 is accepted and means no limit, a burst has to be at least 1.
    case opt::Burst:
      return number(1, 1000000, o.burst);
    case opt::TlsRate:
      return number(0, 1000000, o.tls_rate);
    case opt::Ipv6Prefix:
      return number(MIN_IPV6_PREFIX, 128, o.ipv6_prefix);
    case opt::LogFormat:
      if (v != "text" && v != "json") {
        cl.error = "--log-format needs text or json";
        return false;
      }
      o.log_format = v == "json" ? LogFormat::Json : LogFormat::Text;
      return true;
  }
  return false;
}

}  // namespace

std::string default_address() {
  // Where the system has no IPv6, "::" cannot be bound at all.
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failure to create the socket already settles the answer; the bind below covers a system that
  // creates it but cannot use the address.
  if (fd < 0) return "0.0.0.0";
  // Zero-filled, this is the any-address with port 0, for which the kernel picks a free port. The
  // probe therefore does not fail just because the daemon's usual port is taken.
  sockaddr_in6 any{};  // [::]:0
  any.sin6_family = AF_INET6;
  // The result is saved before the close, so the descriptor is released on both outcomes.
  bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  close(fd);
  return bound ? "::" : "0.0.0.0";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  // hardware_concurrency may answer 0 when the count is unknown, and the daemon needs at least one
  // thread.
  cl.server.threads = std::max(1u, std::thread::hardware_concurrency());
  cl.server.address = default_address();
  // getopt_long starts reading at index 1, so a program name has to fill index 0.
  std::vector<std::string> storage{"kelvaro-daemon"};
  storage.insert(storage.end(), args.begin(), args.end());
  // These pointers, and later optarg, point into the strings of `storage`, which must not grow or
  // change until parsing is done. The closing null follows the convention for argv and is not
  // counted in argc.
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // getopt_long keeps its place in globals: start afresh, and report errors
  // in our own words rather than on standard error. "+": stop at the first
  // word that is not an option; ":": tell a missing value from an unknown option.
  optind = 0;
  opterr = 0;
  bool port_given = false;
  for (;;) {
    int val = getopt_long(argc, argv.data(), "+:h", LONG_OPTIONS, nullptr);
    if (val == -1) break;
    if (val == 'h') {
      // Returns at once, so words after -h are not read and the TLS checks at the end are skipped.
      // A bad value before it has already ended the loop with an error.
      cl.help = true;
      return cl;
    }
    if (val == 'V') {
      cl.version = true;
      return cl;
    }
    // optopt holds the `val` of the option that lacks its value. Passing apply an empty text makes
    // its own check write the message, so "--port" and "--port=" read alike. --address is handled
    // apart because its message quotes the value, which would be blank here.
    if (val == ':') {
      // A missing value is reported in the words for a bad one.
      if (optopt == opt::Address)
        cl.error = "--address needs a value";
      else
        apply(cl, optopt, "", port_given);
      return cl;
    }
    if (val == '?') {
      cl.error = "unknown option: " + storage[static_cast<size_t>(optind - 1)];
      return cl;
    }
    // optarg is set here, since every option that gets this far is declared with a required
    // argument.
    if (!apply(cl, val, optarg, port_given)) return cl;
  }
  // The loop stops at the first word that is not an option, and optind is its index: for "--port
  // 5060 extra" that is 3, counting the program name.
  if (optind < argc) cl.error = "unknown option: " + storage[static_cast<size_t>(optind)];
  if (!cl.error.empty()) return cl;
  // Options may come in any order, so these pairings can be judged only now. One file without a
  // TLS port is as wrong as both.
  const bool files = !cl.tls_cert.empty() || !cl.tls_key.empty();
  if (!cl.server.tls_ports.empty() && (cl.tls_cert.empty() || cl.tls_key.empty()))
    cl.error = "--tls-port needs --tls-cert and --tls-key";
  else if (cl.server.tls_ports.empty() && files)
    cl.error = "--tls-cert and --tls-key need --tls-port";
  return cl;
}

std::string describe_limits(const CommandLine& cl) {
  const ServerOptions& o = cl.server;
  auto seconds = [](std::chrono::milliseconds ms) {
    std::string s = std::to_string(ms.count() / 1000);
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 ms becomes "1050", then
    // "050", and prints as "0.05s". The remainder is not zero here, so a last non-zero digit is
    // always found. Whole seconds skip this and print as "2s".
    if (auto rest = ms.count() % 1000) {
      std::string fraction = std::to_string(1000 + rest).substr(1);
      s += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return s + "s";
  };
  // Goes through an integer because std::to_string of a double would print 10 as "10.000000".
  auto number = [](double v) { return std::to_string(static_cast<unsigned long long>(v)); };
  return "rate=" + number(o.rate) + " burst=" + number(o.burst) + " tls-rate=" + number(o.tls_rate) +
         " max-connections=" + std::to_string(o.max_connections) +
         " max-connections-per-source=" + std::to_string(o.max_connections_per_source) +
         " first-byte-timeout=" + seconds(o.first_byte_timeout) + " idle-timeout=" + seconds(o.idle_timeout) +
         " max-header=" + std::to_string(o.max_header) + " max-body=" + std::to_string(o.max_body) +
         " max-buffered=" + std::to_string(o.max_buffered) + " log-sources=" + (cl.log_sources ? "full" : "none");
}

}  // namespace mirror
