#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvaro {

/// The two transports the probe tests, in the order it tests and reports them,
/// and TLS (over TCP), tested only on request and reported apart.
enum class Transport { Udp, Tcp, Tls };
inline constexpr std::array<Transport, 2> TRANSPORTS = {Transport::Udp, Transport::Tcp};

/// "udp", "tcp" or "tls": as written in the Contact parameter, the daemon's source header and the JSON keys.
constexpr std::string_view transport_name(Transport t) {
  return t == Transport::Udp ? "udp" : t == Transport::Tcp ? "tcp" : "tls";
}
/// "UDP", "TCP" or "TLS": as the messages and the Via header write it.
constexpr std::string_view transport_label(Transport t) {
  return t == Transport::Udp ? "UDP" : t == Transport::Tcp ? "TCP" : "TLS";
}
/// The transport named exactly "udp", "tcp" or "tls"; no value otherwise.
constexpr std::optional<Transport> transport_named(std::string_view name) {
  if (name == "udp") return Transport::Udp;
  if (name == "tcp") return Transport::Tcp;
  if (name == "tls") return Transport::Tls;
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
