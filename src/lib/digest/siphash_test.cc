#include "digest/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace sondar::digest {
namespace {

// The reference vectors: key 00..0f, message 00..(n-1), across the 8-byte
// block boundaries (the same figures as `openssl mac ... SIPHASH` prints,
// byte-reversed).
TEST(SipHash24, ReferenceVectorsWholeAndInPieces) {
  SipHash24::Key key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  const struct {
    int n;
    std::uint64_t hash;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL},
               {1, 0x74f839c593dc67fdULL},
               {8, 0x93f5f5799a932462ULL},
               {15, 0xa129ca6149be45e5ULL},
               {63, 0x958a324ceb064572ULL}};
  for (const auto& c : cases) {
    std::string message;
    for (int i = 0; i < c.n; ++i) message += static_cast<char>(i);
    EXPECT_EQ(siphash24(key, message), c.hash) << c.n;
    // Fed in uneven pieces, and final() asked on the way, the result is the same.
    SipHash24 h(key);
    for (size_t at = 0; at < message.size(); at += 3) {
      (void)h.final();
      h.update(std::string_view(message).substr(at, 3));
    }
    EXPECT_EQ(h.final(), c.hash) << c.n;
  }
  EXPECT_EQ(SipHash24(key).repeat('\x07', 9).final(), siphash24(key, std::string(9, '\x07')));
}

}  // namespace
}  // namespace sondar::digest
