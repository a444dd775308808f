#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ip_family.h"
#include "line_reader.h"
#include "port.h"

namespace kelvaro {

/// What one probe run does. A port's text is what is printed and written into
/// the request: in interactive mode exactly what the user typed (trimmed), in
/// non-interactive mode the decimal form of the parsed integer.
struct ProbeSettings {
  bool interactive = true;
  bool test_udp = false;
  bool test_tcp = false;
  std::optional<std::string> server_ip;
  Port server_port = "5060";
  Port local_port = "5060";
};

/// The probe's own long options. They sit beside the classic options without
/// changing how those are read: the classic reading still sees every argument.
struct ExtraOptions {
  bool json = false;                   // --json: one JSON object on stdout instead of the text
  bool explain = false;                // --explain: a plain-language summary after the text
  std::optional<Port> alt_port;        // --alt-port PORT (or --alt-port=PORT)
  bool locate = false;                 // --locate: trace which hop rewrites
  std::optional<Port> tls_port;        // --tls (5061) or --tls=PORT; implied by --tls-pin
  std::optional<std::string> tls_pin;  // --tls-pin sha256/BASE64 (or --tls-pin=...)
  IpFamily family = IpFamily::Any;     // --ipv4 or --ipv6
  bool both_families_asked = false;    // --ipv4 and --ipv6 together: refused
  bool both = false;                   // --both: the whole run over IPv4, then over IPv6
};

/// Picks the long options out of the arguments, each a whole argument.
ExtraOptions read_extra_options(const std::vector<std::string>& args);

/// The error text when the alternate or the TLS port is not a port from 1 to
/// 65535, or the pin is not "sha256/" and the Base64 of a SHA-256 digest.
std::optional<std::string> check_extra_options(const ExtraOptions& options);

/// True when the first argument asks for the help text.
bool wants_help(const std::vector<std::string>& args);

/// True when the first argument asks for the version.
bool wants_version(const std::vector<std::string>& args);

/// "<command> <version>" and the features this build has, one line.
std::string version_text(const std::string& command, bool with_tls, bool with_locate);

/// The arguments that start with "--" but are none of the probe's long
/// options (values of --alt-port and --tls-pin excepted), in order.
std::vector<std::string> unknown_long_options(const std::vector<std::string>& args);

/// The help text; `command` is the probe's name as invoked.
std::string help_text(const std::string& command, const std::string& home_url);

/// Reads the settings from the arguments (non-interactive when "-n" occurs
/// anywhere in the joined argument text), else asks through `reader`.
ProbeSettings read_settings(const std::vector<std::string>& args, LineReader& reader, std::ostream& out);

/// Settings from the joined argument text (non-interactive mode).
ProbeSettings parse_options(const std::string& argument_text);

/// Converts like the leading-digits rule: optional sign, decimal digits, rest
/// ignored; no digits gives 0. Saturates instead of overflowing.
long long leading_integer(const std::string& text);

/// The first failed check's error text, or nullopt when the settings are usable.
std::optional<std::string> check_settings(const ProbeSettings& settings);

}  // namespace kelvaro
