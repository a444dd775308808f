#pragma once

#include <string>
#include <vector>

#include "server.h"

namespace mirror {

/// The daemon's --help text.
extern const char* const USAGE;

struct CommandLine {
  ServerOptions server;
  bool help = false;
  std::string error;  // non-empty: the arguments are bad
};

/// Reads the daemon's arguments (without the program name).
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace mirror
