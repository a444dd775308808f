/*
 * Cuts a header line at its first colon, so later colons, as in a SIP URI, stay in the value;
 * without a colon both halves come back empty.
 */
#include "sip_headers.h"

namespace mirror {

std::string_view header_name(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(0, colon));
}

std::string_view header_value(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
}

bool is_header(std::string_view name, std::string_view full, std::string_view compact) {
  return iequals(name, full) || (!compact.empty() && iequals(name, compact));
}

}  // namespace mirror
