#pragma once

// The daemon's "listening on ADDRESS:PORT" start-up line, with " (tls)" after
// the TLS port. Tests and harnesses find the daemon's ports by it.
#include <optional>
#include <string>
#include <string_view>

namespace mirror::testing {

struct Listening {
  std::string address;  // without the brackets an IPv6 address may carry
  unsigned short port = 0;
  bool tls = false;
};

/// The line's address and port; nothing when `line` is no such line.
std::optional<Listening> read_listening_line(std::string_view line);

}  // namespace mirror::testing
