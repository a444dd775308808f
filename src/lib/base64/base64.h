#pragma once

#include <string>
#include <string_view>

namespace sondar {

/// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view data);

/// The same encoding appended to `out`: allocates nothing once `out` has the room.
void base64_append(std::string& out, std::string_view data);

/// The length of the Base64 text of `n` bytes.
constexpr size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

/// Lenient Base64 decoding that never fails: characters outside the alphabet are
/// skipped (also an "=" where a group's first or second character is due); an "="
/// where the third or fourth is due ends decoding after the bytes read so far;
/// an incomplete group at the end of the input gives nothing.
std::string base64_decode(std::string_view text);

}  // namespace sondar
