#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "mirror_wire/mirror_wire.h"

namespace kelvaro {

/// The two transports the probe tests, in the order it tests and reports them,
/// and TLS (over TCP), tested only on request and reported apart.
enum class Transport { Udp, Tcp, Tls };
inline constexpr std::array<Transport, 2> TRANSPORTS = {Transport::Udp, Transport::Tcp};

/// "udp", "tcp" or "tls": as written in the Contact parameter, the daemon's source header and the JSON keys.
constexpr std::string_view transport_name(Transport t) {
  namespace wire = sondar::mirror_wire;
  return t == Transport::Udp ? wire::UDP : t == Transport::Tcp ? wire::TCP : wire::TLS;
}
/// "UDP", "TCP" or "TLS": as the messages and the Via header write it.
constexpr std::string_view transport_label(Transport t) {
  return t == Transport::Udp ? "UDP" : t == Transport::Tcp ? "TCP" : "TLS";
}
/// The transport named exactly "udp", "tcp" or "tls"; no value otherwise.
constexpr std::optional<Transport> transport_named(std::string_view name) {
  for (Transport t : {Transport::Udp, Transport::Tcp, Transport::Tls})
    if (name == transport_name(t)) return t;
  return std::nullopt;
}

/// One T per transport of TRANSPORTS (UDP and TCP), indexed by the transport.
template <class T>
struct PerTransport {
  std::array<T, 2> items{};
  T& operator[](Transport t) { return items[static_cast<size_t>(t)]; }
  const T& operator[](Transport t) const { return items[static_cast<size_t>(t)]; }
};

}  // namespace kelvaro
