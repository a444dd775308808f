// The downloaded body in memory, written once for every HTTP client. A body
// that is copied each time its buffer fills stalls the transfer, so the
// buffer is sized once from the declared length where there is one, and
// otherwise grows by doubling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sondar {

/// The most reserved up front for a declared length: a false Content-Length
/// cannot make the client allocate gigabytes before a byte has come. A
/// larger body grows from there by doubling.
constexpr std::size_t kMaxBodyReserve = std::size_t{128} << 20;

/// Prepares *body for a response that declares its length (declared < 0:
/// none declared).
void ReserveBody(std::string* body, std::int64_t declared);

/// Appends bytes; a full buffer at least doubles, whatever the library's
/// own growth rule.
void AppendBody(std::string* body, const char* data, std::size_t size);

}  // namespace sondar
