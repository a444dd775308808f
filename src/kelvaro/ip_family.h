#pragma once

namespace kelvaro {

/// Which family the probe reaches the server over: --ipv4, --ipv6, or
/// neither (Any: IPv4 when the server has an IPv4 address, else IPv6).
enum class IpFamily { Any, V4, V6 };

/// "IPv4" or "IPv6", as headings and sentences name the family.
inline const char* family_label(IpFamily f) { return f == IpFamily::V6 ? "IPv6" : "IPv4"; }

}  // namespace kelvaro
