/*
 * Checks how much room a body string gets and when its buffer moves, first after a reservation
 * alone, then over repeated appends with and without one. Each test works on its own local
 * strings.
 */
#include "body_buffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace sondar {
namespace {

TEST(BodyBuffer, ReservesTheDeclaredLengthUpToTheBound) {
  struct Case {
    std::int64_t declared;
    std::size_t at_least, at_most;
  };
  // The 64 spare bytes allow for a library that rounds a reservation up and for the room a short
  // string has inside itself.
  const Case cases[] = {
      {-1, 0, 64},  // nothing declared: nothing reserved (a short string's own room)
      {0, 0, 64},
      {5'000'000, 5'000'000, 5'000'000 + 64},
      {std::int64_t{1} << 40, kMaxBodyReserve, kMaxBodyReserve + 64},  // a lying header
      {std::numeric_limits<std::int64_t>::max(), kMaxBodyReserve, kMaxBodyReserve + 64},
  };
  for (const Case& c : cases) {
    std::string body;
    ReserveBody(&body, c.declared);
    EXPECT_GE(body.capacity(), c.at_least) << c.declared;
    EXPECT_LE(body.capacity(), c.at_most) << c.declared;
  }
}

TEST(BodyBuffer, AReservedBodyIsNeverMovedAndAnUndeclaredOneDoubles) {
  const std::string block(32768, 'x');
  std::string body;
  ReserveBody(&body, 10 * 32768);
  // The address of the first byte gives a reallocation away. Ten blocks of 32768 bytes fill the
  // reserved 327680 exactly, so it has to stay the same.
  const char* const start = body.data();
  for (int i = 0; i < 10; ++i) AppendBody(&body, block.data(), block.size());
  EXPECT_EQ(body.data(), start);
  EXPECT_EQ(body.size(), 10u * 32768);

  // Without a declared length: each move goes to at least twice the room.
  std::string grown;
  std::size_t last_capacity = grown.capacity();
  for (int i = 0; i < 1000; ++i) {
    AppendBody(&grown, block.data(), 1000);
    if (grown.capacity() != last_capacity) {
      // Starting from 15 bytes, the first append needs 1000; the next moves then reserve at least
      // 2000, 4000 and so on.
      EXPECT_GE(grown.capacity(), 2 * last_capacity);
      last_capacity = grown.capacity();
    }
  }
  EXPECT_EQ(grown.size(), 1000u * 1000);
}

}  // namespace
}  // namespace sondar
