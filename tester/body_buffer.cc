/*
 * Keeps no state beyond the string itself: an optional reservation comes first, and appends then
 * go by its size and capacity.
 */
#include "body_buffer.h"

#include <algorithm>

namespace sondar {

void ReserveBody(std::string* body, std::int64_t declared) {
  if (declared <= 0) return;
  const auto wanted = static_cast<std::uint64_t>(declared);
  // The minimum is taken in 64 bits before narrowing, so a huge length cannot wrap where size_t is
  // smaller.
  body->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kMaxBodyReserve)));
}

void AppendBody(std::string* body, const char* data, std::size_t size) {
  const std::size_t needed = body->size() + size;
  // With 100 bytes of room, 90 used and 20 to add, 110 are needed and 200 are reserved.
  if (needed > body->capacity()) body->reserve(std::max(needed, body->capacity() * 2));
  body->append(data, size);
}

}  // namespace sondar
