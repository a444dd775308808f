#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// ASCII-only on purpose: protocol text, never the C locale's idea of letters.
namespace sondar {

/// White space as the C locale knows it: blank, tab, CR, LF, FF, VT.
bool is_space(char c);

/// `s` with A-Z turned into a-z.
std::string to_lower(std::string_view s);
/// `s` with a-z turned into A-Z.
std::string to_upper(std::string_view s);

/// Equal when letter case is ignored.
bool iequals(std::string_view a, std::string_view b);

/// Position of the first `needle` in `haystack` at or after `from`, letter case
/// ignored; npos when there is none.
size_t ifind(std::string_view haystack, std::string_view needle, size_t from = 0);

/// `s` without white space at both ends.
std::string_view trim(std::string_view s);

/// "host:port" as URLs, SIP and logs write an endpoint: a host with a colon in
/// it (an IPv6 address) goes in brackets, "[::1]:5060"; others stay as given.
std::string host_port(std::string_view host, std::string_view port);

/// The value of `s` when it is nothing but ASCII decimal digits (leading zeros
/// allowed) and fits in T; no value for empty input, a sign, white space or
/// anything after the digits, and on overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // from_chars alone would accept a minus sign for signed T and stop early at
  // the first non-digit; protocol numbers are bare digits, whole or nothing.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace sondar
