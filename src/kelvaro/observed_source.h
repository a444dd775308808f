#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport.h"

namespace kelvaro {

/// What the daemon says it saw of our request: from its own Base64 header
/// (which an ALG cannot rewrite) and from the received=/rport= parameters of
/// the top Via (which one on the way back can). Every field is unknown when
/// absent, malformed or oversized: it comes from outside.
struct ObservedSource {
  std::optional<Transport> transport;
  std::optional<std::string> address;  // numeric IPv4 or IPv6
  std::optional<unsigned short> port;
  std::optional<std::string> via_received;
  std::optional<unsigned short> via_rport;
};

/// Reads both sources out of one response's header block.
ObservedSource read_observed_source(std::string_view header_block);

/// Prefers the first response; fields it lacks come from the second.
ObservedSource merge(const ObservedSource& first, const ObservedSource& second);

/// The facts the report draws from an observed source for one test.
struct PublicView {
  std::optional<std::string> public_address;
  std::optional<unsigned short> public_port;
  std::optional<bool> nat;                 // public address differs from the local one
  std::optional<bool> port_kept;           // public port equals the local socket port
  std::optional<bool> received_rewritten;  // Via received=/rport= disagree with the daemon's own header
};

/// `transport` is the test's; a header naming another transport counts as
/// unknown. `local_port` is the socket's local port (0 when unknown).
PublicView public_view(const ObservedSource& source, Transport transport, const std::string& local_ip,
                       unsigned short local_port);

}  // namespace kelvaro
