#pragma once

#include <string>
#include <string_view>

// How an address is written where SIP and SDP carry it, and how two written
// addresses are compared. IPv6 goes in brackets wherever a port may follow
// (RFC 3261's host), bare elsewhere (Call-ID, SDP, received=).
namespace kelvaro {

/// True for an IPv6 address without brackets ("2001:db8::2").
bool is_ipv6_literal(std::string_view host);
/// A host as the user may give it, "[2001:db8::2]" included, without the brackets.
std::string bare_host(std::string_view host);
/// The host as a SIP URI or Via carries it: an IPv6 address in brackets.
std::string uri_host(std::string_view host);
/// "host:port", the host as in uri_host.
std::string host_port(std::string_view host, std::string_view port);
/// "IP6" for an IPv6 address, else "IP4": SDP's address type.
std::string_view sdp_address_type(std::string_view address);
/// Whether two written hosts are the same: addresses by value ("2001:DB8::1"
/// is "2001:db8:0::1"), names by their letters in any case.
bool same_host(std::string_view a, std::string_view b);

}  // namespace kelvaro
