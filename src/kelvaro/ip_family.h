#pragma once

namespace kelvaro {

/// Which family the probe reaches the server over: --ipv4, --ipv6, or
/// neither (Any: IPv4 when the server has an IPv4 address, else IPv6).
enum class IpFamily { Any, V4, V6 };

}  // namespace kelvaro
