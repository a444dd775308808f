#include "address_form.h"

#include <asio/ip/address.hpp>

#include "observed_source.h"
#include "text/text.h"

namespace kelvaro {

bool is_ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos && is_ip_address(host); }

std::string bare_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' && is_ipv6_literal(host.substr(1, host.size() - 2)))
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string uri_host(std::string_view host) {
  std::string bare = bare_host(host);
  return is_ipv6_literal(bare) ? "[" + bare + "]" : bare;
}

std::string host_port(std::string_view host, std::string_view port) { return sondar::host_port(bare_host(host), port); }

std::string_view sdp_address_type(std::string_view address) { return is_ipv6_literal(address) ? "IP6" : "IP4"; }

bool same_host(std::string_view a, std::string_view b) {
  if (is_ip_address(a) && is_ip_address(b))
    return asio::ip::make_address(std::string(a)) == asio::ip::make_address(std::string(b));
  return sondar::iequals(a, b);
}

}  // namespace kelvaro
