#include "settings.h"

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

bool valid_port_text(const std::string& port) {
  if (port.empty() || port.size() > 6) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ExtraOptions read_extra_options(const std::vector<std::string>& args) {
  static const std::string ALT = "--alt-port", TLS = "--tls", PIN = "--tls-pin";
  ExtraOptions o;
  // "--NAME VALUE" or "--NAME=VALUE"; the first occurrence counts.
  auto valued = [&](size_t i, const std::string& name, std::optional<std::string>& out) {
    if (out) return;
    if (args[i] == name) out = i + 1 < args.size() ? args[i + 1] : "";
    if (args[i].rfind(name + "=", 0) == 0) out = args[i].substr(name.size() + 1);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") o.json = true;
    if (args[i] == "--explain") o.explain = true;
    if (args[i] == "--locate") o.locate = true;
    if (args[i] == "--both") o.both = true;
    if (args[i] == "--ipv4" || args[i] == "--ipv6") {
      IpFamily family = args[i] == "--ipv4" ? IpFamily::V4 : IpFamily::V6;
      o.both_families_asked = o.both_families_asked || (o.family != IpFamily::Any && o.family != family);
      o.family = family;
    }
    valued(i, ALT, o.alt_port);
    valued(i, PIN, o.tls_pin);
    // --tls takes its port only after "=": a bare "--tls" leaves the next argument alone.
    if (args[i] == TLS && !o.tls_port) o.tls_port = "5061";
    if (args[i].rfind(TLS + "=", 0) == 0 && !o.tls_port) o.tls_port = args[i].substr(TLS.size() + 1);
  }
  if (o.tls_pin && !o.tls_port) o.tls_port = "5061";
  return o;
}

namespace {

bool valid_port_number(const std::string& p) {
  auto port = p.size() <= 5 ? sondar::parse_decimal<unsigned short>(p) : std::nullopt;
  return port && *port != 0;
}

}  // namespace

std::optional<std::string> check_extra_options(const ExtraOptions& o) {
  if (o.alt_port && !valid_port_number(*o.alt_port)) return "Invalid alternate port: <" + *o.alt_port + ">";
  if (o.tls_port && !valid_port_number(*o.tls_port)) return "Invalid TLS port: <" + *o.tls_port + ">";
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
  static const std::vector<std::string> FLAGS = {"--json", "--explain", "--locate", "--tls",    "--ipv4",
                                                 "--ipv6", "--both",    "--help",   "--version"};
  static const std::vector<std::string> VALUED = {"--alt-port", "--tls-pin"};
  std::vector<std::string> unknown;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) continue;
    const std::string name = a.substr(0, a.find('='));
    const bool valued = std::find(VALUED.begin(), VALUED.end(), name) != VALUED.end();
    if (valued && name == a) ++i;  // "--alt-port 5070": the next argument is its value
    if (valued || (name == "--tls" && a != name) || std::find(FLAGS.begin(), FLAGS.end(), a) != FLAGS.end()) continue;
    unknown.push_back(a);
  }
  return unknown;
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
  s.server_port = non_blank(reader.read_line("- Port [5060]: ")).value_or("5060");
  s.local_port = non_blank(reader.read_line("Local port [5060]: ")).value_or("5060");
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
  if (!valid_port_text(s.server_port)) return "Invalid server port: <" + s.server_port + ">";
  if (!valid_port_text(s.local_port)) return "Invalid local port: <" + s.local_port + ">";
  return std::nullopt;
}

}  // namespace kelvaro
