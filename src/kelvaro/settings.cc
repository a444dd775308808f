#include "settings.h"

#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "sondar_config.h"
#include "text/text.h"
#include "tls_client.h"

namespace kelvaro {
namespace {

using sondar::is_space;

// The value after "<name> ", up to the next white space; nullopt when the
// option name followed by a blank does not occur at all.
std::optional<std::string> option_value(const std::string& text, const std::string& name) {
  size_t pos = text.find(name + " ");
  if (pos == std::string::npos) return std::nullopt;
  size_t start = pos + name.size() + 1;
  size_t end = start;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(start, end - start);
}

bool yes_answer(const std::optional<std::string>& answer) {
  return answer && (*answer == "Y" || *answer == "y" || answer->empty());
}

std::optional<std::string> non_blank(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  std::string t(sondar::trim(*answer));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

namespace {

// The long options, read by getopt_long; values above any character so that
// they never meet a classic option's letter in optopt.
enum LongOption { Json = 256, Explain, Locate, Tls, TlsPin, AltPort, Ipv4, Ipv6, Both, Help, Version };

const option LONG_OPTIONS[] = {
    {"json", no_argument, nullptr, Json},
    {"explain", no_argument, nullptr, Explain},
    {"locate", no_argument, nullptr, Locate},
    {"tls", optional_argument, nullptr, Tls},  // a port only after "=": a bare --tls leaves the next argument alone
    {"tls-pin", required_argument, nullptr, TlsPin},
    {"alt-port", required_argument, nullptr, AltPort},
    {"ipv4", no_argument, nullptr, Ipv4},
    {"ipv6", no_argument, nullptr, Ipv6},
    {"both", no_argument, nullptr, Both},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

bool is_long_option(int value) { return value == 0 || (value >= Json && value <= Version); }

void apply(ExtraOptions& o, int which, const std::string& value) {
  // The first occurrence of a valued option counts.
  switch (which) {
    case Json:
      o.json = true;
      break;
    case Explain:
      o.explain = true;
      break;
    case Locate:
      o.locate = true;
      break;
    case Tls:
      if (!o.tls_port) o.tls_port = Port(value);
      break;
    case TlsPin:
      if (!o.tls_pin) o.tls_pin = value;
      break;
    case AltPort:
      if (!o.alt_port) o.alt_port = Port(value);
      break;
    case Both:
      o.both = true;
      break;
    case Ipv4:
    case Ipv6: {
      const IpFamily family = which == Ipv4 ? IpFamily::V4 : IpFamily::V6;
      o.both_families_asked = o.both_families_asked || (o.family != IpFamily::Any && o.family != family);
      o.family = family;
      break;
    }
    default:  // --help and --version only count as the first argument
      break;
  }
}

struct LongOptions {
  ExtraOptions options;
  std::vector<std::string> unknown;
};

// Reads every argument that starts with "--"; the classic single-dash options
// are left to their own reader and only skipped here. Names must be written
// out whole: getopt_long's abbreviations would take "--jso" for "--json".
LongOptions read_long_options(const std::vector<std::string>& args) {
  LongOptions r;
  size_t first = 0;  // getopt stops at "--": the scan starts again after it
  while (first < args.size()) {
    const size_t base = first;  // copies[k] is args[base + k - 1]
    // getopt_long may permute its argv and wants a program name in front.
    std::vector<std::string> copies(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    copies.insert(copies.begin(), "kelvaro");
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size());
    optind = 0;  // a fresh scan
    opterr = 0;  // unknown options are reported by the caller
    first = args.size();
    for (;;) {
      const int at = std::max(optind, 1);  // the argument this call starts on
      // "-": every argument in order, none moved; ":": a missing value answers ':'.
      const int which = getopt_long(argc, argv.data(), "-:", LONG_OPTIONS, nullptr);
      if (which == -1) {
        if (at < argc && copies[static_cast<size_t>(at)] == "--") {
          r.unknown.push_back("--");
          first = base + static_cast<size_t>(at);
        }
        break;
      }
      const std::string& arg = copies[static_cast<size_t>(at)];
      if (which == 1) continue;  // not an option
      if (which == '?' || which == ':') {
        // A valued option at the very end gets an empty value, which its check refuses.
        if (which == ':' && (optopt == AltPort || optopt == TlsPin)) {
          apply(r.options, optopt, "");
        } else if (is_long_option(optopt) && arg.starts_with("--")) {
          r.unknown.push_back(arg);
        }
        continue;
      }
      const std::string name = arg.substr(2, arg.find('=') - 2);
      const option& known = LONG_OPTIONS[which - Json];
      if (name != known.name) {
        r.unknown.push_back(arg);
        optind = at + 1;  // an abbreviation took no value from the next argument
        continue;
      }
      apply(r.options, which, optarg ? optarg : (which == Tls ? "5061" : ""));
    }
  }
  if (r.options.tls_pin && !r.options.tls_port) r.options.tls_port = Port("5061");
  return r;
}

}  // namespace

ExtraOptions read_extra_options(const std::vector<std::string>& args) { return read_long_options(args).options; }

std::optional<std::string> check_extra_options(const ExtraOptions& o) {
  if (o.alt_port && !o.alt_port->in_range()) return "Invalid alternate port: <" + o.alt_port->text() + ">";
  if (o.tls_port && !o.tls_port->in_range()) return "Invalid TLS port: <" + o.tls_port->text() + ">";
  if (o.both_families_asked) return "Choose one of --ipv4 and --ipv6";
  if (o.both && o.family != IpFamily::Any) return "Choose one of --ipv4, --ipv6 and --both";
  if (o.tls_pin && !valid_pin(*o.tls_pin))
    return "Invalid TLS pin: <" + *o.tls_pin + "> (expected sha256/ and the Base64 of a SHA-256 digest)";
  return std::nullopt;
}

bool wants_help(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "-h" || args[0] == "--help");
}

bool wants_version(const std::vector<std::string>& args) { return !args.empty() && args[0] == "--version"; }

std::string version_text(const std::string& command, bool with_tls, bool with_locate) {
  return command + " " + sondar_config::Version + " (features:" + (with_tls ? " tls" : "") +
         (with_locate ? " locate" : "") + ")\n";
}

std::vector<std::string> unknown_long_options(const std::vector<std::string>& args) {
  return read_long_options(args).unknown;
}

std::string help_text(const std::string& command, const std::string& home_url) {
  std::string t;
  t += "\n";
  t += "Usage mode:    " + command + " [OPTIONS]\n";
  t += "\n";
  t += "  OPTIONS:\n";
  t += "    -n               :    Non interactive mode (don't ask for parameters during\n";
  t += "                          script execution). Required for other parameters to be\n";
  t += "                          used.\n";
  t += "    -t (tcp|udp|all) :    Tests to perform (TCP, UDP or both). Default \"all\".\n";
  t += "    -si IP           :    IP of the server where 'kelvaro-daemon'\n";
  t += "                          runs. Default \"none\" (REQUIRED).\n";
  t += "    -sp PORT         :    Port of the server when the daemon runs. Default \"5060\".\n";
  t += "    -lp PORT         :    Local port from which UDP request will be sent. Default\n";
  t += "                          \"5060\".\n";
  t += "\n";
  t += "  Script return code: XY\n";
  t += "    X    :    UDP ALG test result\n";
  t += "    Y    :    TCP ALG test result\n";
  t += "\n";
  t += "    Values of X/Y:\n";
  t += "      1    :    ALG test result => FALSE\n";
  t += "      2    :    ALG test result => TRUE\n";
  t += "      3    :    ALG test dissabled\n";
  t += "      4    :    ALG test failed\n";
  t += "\n";
  t += "    In case of error (\"couldn't get local ip/port\") the script returns other\n";
  t += "    codes (as 1).\n";
  t += "\n";
  t += "  Homepage:\n";
  t += "    " + home_url + "\n";
  t += "\n";
  return t;
}

long long leading_integer(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long long MAX = std::numeric_limits<long long>::max() / 10 - 1;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < MAX) value = value * 10 + (text[i] - '0');  // huge values only need to stay huge
  }
  return negative ? -value : value;
}

ProbeSettings parse_options(const std::string& text) {
  ProbeSettings s;
  s.interactive = false;
  std::string test = option_value(text, "-t").value_or("all");
  s.test_udp = test == "udp" || test == "all";
  s.test_tcp = test == "tcp" || test == "all";
  s.server_ip = option_value(text, "-si");
  s.server_port = std::to_string(leading_integer(option_value(text, "-sp").value_or("5060")));
  s.local_port = std::to_string(leading_integer(option_value(text, "-lp").value_or("5060")));
  return s;
}

ProbeSettings read_settings(const std::vector<std::string>& args, LineReader& reader, std::ostream& out) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += args[i];
  }
  if (text.find("-n") != std::string::npos) return parse_options(text);

  ProbeSettings s;
  s.interactive = true;
  s.test_udp = yes_answer(reader.read_line("Perform the SIP UDP ALG test? [Y/n]: "));
  s.test_tcp = yes_answer(reader.read_line("Perform the SIP TCP ALG test? [Y/n]: "));
  out << "Server where Kelvaro daemon is running:\n" << std::flush;
  s.server_ip = non_blank(reader.read_line("- IP: "));
  s.server_port = Port(non_blank(reader.read_line("- Port [5060]: ")).value_or("5060"));
  s.local_port = Port(non_blank(reader.read_line("Local port [5060]: ")).value_or("5060"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return s;
}

std::optional<std::string> check_settings(const ProbeSettings& s) {
  if (!s.test_udp && !s.test_tcp) return "Invalid test selected";
  bool ip_ok = false;
  if (s.server_ip) {
    for (char c : *s.server_ip)
      if ((c >= 'a' && c <= 'z') || (c >= '.' && c <= '_')) ip_ok = true;
  }
  if (!ip_ok) return "Invalid server IP: <" + s.server_ip.value_or("") + ">";
  if (!s.server_port.six_digits()) return "Invalid server port: <" + s.server_port.text() + ">";
  if (!s.local_port.six_digits()) return "Invalid local port: <" + s.local_port.text() + ">";
  return std::nullopt;
}

}  // namespace kelvaro
