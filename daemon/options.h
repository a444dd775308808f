#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "server.h"

namespace mirror {

/// The daemon's --help text.
extern const char* const USAGE;

struct CommandLine {
  ServerOptions server;
  std::optional<asio::ip::tcp::endpoint> metrics;  // --metrics ADDR:PORT or :PORT
  bool log_sources = true;                         // --log-sources full|none
  std::string tls_cert;                            // --tls-cert FILE (PEM chain)
  std::string tls_key;                             // --tls-key FILE (PEM key)
  bool help = false;
  bool version = false;
  std::string error;  // non-empty: the arguments are bad
};

/// "::" where the machine has IPv6 (both families on one socket), else "0.0.0.0".
std::string default_address();

/// Reads the daemon's arguments (without the program name).
CommandLine parse_command_line(const std::vector<std::string>& args);

/// The limits in effect as the options that set them ("rate=10 burst=20 ...
/// log-sources=full"), for the start-up line.
std::string describe_limits(const CommandLine& cl);

}  // namespace mirror
