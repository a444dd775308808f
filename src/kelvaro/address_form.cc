/*
 * Writes hosts in the forms SIP and SDP need, and compares them, by way of the sondar helpers;
 * brackets are taken off first and put back only around an IPv6 address.
 */
#include "address_form.h"

#include <asio/ip/address.hpp>

#include "net_address/net_address.h"
#include "text/text.h"

namespace kelvaro {

bool is_ipv6_literal(std::string_view host) { return sondar::is_ipv6_address(host); }

std::string bare_host(std::string_view host) { return sondar::without_brackets(host); }

std::string uri_host(std::string_view host) {
  std::string bare = bare_host(host);
  return is_ipv6_literal(bare) ? "[" + bare + "]" : bare;
}

std::string host_port(std::string_view host, std::string_view port) { return sondar::host_port(bare_host(host), port); }

std::string_view sdp_address_type(std::string_view address) { return is_ipv6_literal(address) ? "IP6" : "IP4"; }

bool same_host(std::string_view a, std::string_view b) {
  // make_address throws on text that is no address, so both sides are checked first. An address
  // against a name falls through to the comparison of letters.
  if (sondar::is_ip_address(a) && sondar::is_ip_address(b))
    return asio::ip::make_address(std::string(a)) == asio::ip::make_address(std::string(b));
  return sondar::iequals(a, b);
}

}  // namespace kelvaro
