#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvaro {

/// What came back for one TTL-limited copy of the request.
struct HopReply {
  enum Kind {
    TimeExceeded,  // a router on the way dropped it at TTL 0 and quoted it
    Unreachable,   // an ICMP destination unreachable (a filter, or nothing listening)
    TooBig,        // ICMP fragmentation needed: path-MTU signalling from some router up to that TTL, no end
    Reached,       // the daemon itself answered
  };
  Kind kind = TimeExceeded;
  std::string address;  // who answered, numeric
  std::string quote;    // the quoted UDP payload: as much of our request as the router sent back
};

/// A failure of the channel itself (socket, bind, send), with its text.
struct HopChannelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The platform part of the path tracer: one UDP socket from the main test's
/// local address and port to the daemon, sending the same request with a
/// chosen TTL and reading the ICMP errors it causes without privileges.
class HopChannel {
 public:
  virtual ~HopChannel() = default;
  /// Sends the request once with IP TTL `ttl`. Throws HopChannelError.
  virtual void send(int ttl) = 0;
  /// Drops whatever is queued (late answers to earlier tries).
  virtual void drain() = 0;
  /// The next reply that arrives before `deadline`, or nullopt.
  virtual std::optional<HopReply> wait(std::chrono::steady_clock::time_point deadline) = 0;
  /// Whether the server sits on one of our own links (no router in between).
  virtual bool server_on_link() const = 0;
  /// The gateway of the route the system uses to the server, when it tells.
  virtual std::optional<std::string> gateway() const = 0;
};

/// Where the traced request goes and what it is.
struct HopTarget {
  std::string local_address;
  unsigned short local_port = 0;
  std::string server;  // address or host name, resolved like the main test
  unsigned short server_port = 0;
  std::string payload;
};

/// Whether this platform can trace hops without privileges.
bool can_trace_hops();

/// Opens the channel; nullptr where the platform has no unprivileged way to
/// read ICMP errors. Throws HopChannelError when the socket cannot be set up.
std::unique_ptr<HopChannel> open_hop_channel(const HopTarget& target);

/// The IPv4 default gateway of the main table, when the platform tells.
std::optional<std::string> default_gateway();

}  // namespace kelvaro
