/*
 * Takes the line apart from both ends, prefix and TLS mark first, so that the port is all that
 * follows the last colon.
 */
#include "listening_line.h"

#include <charconv>

namespace mirror::testing {

std::optional<Listening> read_listening_line(std::string_view line) {
  constexpr std::string_view PREFIX = "listening on ", TLS = " (tls)";
  if (!line.starts_with(PREFIX)) return std::nullopt;
  line.remove_prefix(PREFIX.size());
  Listening found;
  if (line.ends_with(TLS)) {
    found.tls = true;
    line.remove_suffix(TLS.size());
  }
  // The last colon, as IPv6 addresses have their own: ":::5060" splits into "::" and 5060.
  const size_t colon = line.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = line.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Parsing must use up every digit, which refuses "50x"; `port` is wider than 16 bits, so 65536
  // is refused rather than wrapped to 0.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || port > 65535)
    return std::nullopt;
  std::string_view address = line.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  found.address = address;
  found.port = static_cast<unsigned short>(port);
  return found;
}

}  // namespace mirror::testing
