/*
 * Tells whether a text is a numeric IP address and of which kind. A check of length and characters
 * comes first, then asio's parser; the other functions rest on that one test, so text that is no
 * address gives false or comes back unchanged.
 */
#include "net_address.h"

#include <asio/ip/address.hpp>

namespace sondar {

bool is_ip_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  // Only the characters of numeric addresses: the parser below stops at a NUL.
  if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return false;
  std::error_code ec;
  asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool is_ipv6_address(std::string_view text) { return text.find(':') != std::string_view::npos && is_ip_address(text); }

std::string without_brackets(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']' && is_ipv6_address(text.substr(1, text.size() - 2)))
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool is_private_or_shared(std::string_view address) {
  if (!is_ip_address(address)) return false;
  // This overload throws on bad text; the check above has already parsed the same text with
  // success.
  const asio::ip::address a = asio::ip::make_address(std::string(address));
  if (a.is_v6()) {
    const auto b = a.to_v6().to_bytes();
    // The masks keep only the prefix bits: 0xfd & 0xfe is 0xfc, so fc and fd both match, and fe80
    // to febf count as link-local.
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // unique local, link-local
  }
  const auto o = a.to_v4().to_bytes();
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
         (o[0] == 100 && o[1] >= 64 && o[1] <= 127);
}

}  // namespace sondar
