#pragma once

#include <string>
#include <string_view>

// Numeric IP addresses as text: what is one, which family, which ranges stay
// behind a router. Nothing here knows SIP.
namespace sondar {

/// True for a numeric IPv4 or IPv6 address, without brackets or zone.
bool is_ip_address(std::string_view text);

/// True for a numeric IPv6 address without brackets ("2001:db8::2").
bool is_ipv6_address(std::string_view text);

/// The text without the brackets around an IPv6 address ("[2001:db8::2]");
/// anything else as it is.
std::string without_brackets(std::string_view text);

/// Addresses that do not route on the public Internet: RFC 1918, the shared
/// carrier-grade range 100.64.0.0/10, unique local fc00::/7 and link-local
/// fe80::/10.
bool is_private_or_shared(std::string_view address);

}  // namespace sondar
