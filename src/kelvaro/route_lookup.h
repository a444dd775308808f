#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

/// The route the kernel would use for a datagram, as `ip route get` shows it.
struct RouteFacts {
  std::optional<std::string> gateway;  // numeric; none when the destination is on one of our links (or local)
};

/// Asks the kernel (rtnetlink RTM_GETROUTE) for its route to `destination`
/// from `source` (INADDR_ANY: any), policy rules included; nullopt when it
/// has none or cannot be asked.
std::optional<RouteFacts> route_to(in_addr destination, in_addr source);
/// The same over IPv6 (source in6addr_any: any).
std::optional<RouteFacts> route_to(const in6_addr& destination, const in6_addr& source);

/// Reads the kernel's answer to that question: one RTM_NEWROUTE message, or
/// an error. nullopt for an error, a truncated or a foreign message.
std::optional<RouteFacts> read_route_reply(std::string_view reply);

}  // namespace kelvaro
