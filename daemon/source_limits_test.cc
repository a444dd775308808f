#include "source_limits.h"

#include <cstring>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace mirror {
namespace {

using Clock = RateLimiter::Clock;

AddressKey key(const std::string& address) { return address_key(asio::ip::make_address(address)); }

// What recvmmsg reports must land in the same bucket as the same address seen through Asio.
TEST(RateLimiterTest, SocketAddressKeyMatchesTheAddressKey) {
  for (const char* text : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::7", "::1"}) {
    asio::ip::udp::endpoint endpoint(asio::ip::make_address(text), 5060);
    sockaddr_storage raw{};
    std::memcpy(&raw, endpoint.data(), endpoint.size());
    EXPECT_EQ(address_key(raw), key(text)) << text;
  }
}

// Which sources share their limits: IPv4 per address however it arrived,
// IPv6 per network of the prefix length.
TEST(SourceKeyTest, IPv6SourcesShareTheirNetworksKey) {
  struct Case {
    const char* a;
    const char* b;
    unsigned prefix;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", 64, true},
      {"192.0.2.1", "192.0.2.2", 64, false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", 32, false},  // mapped IPv4 is never cut
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 56, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
      {"2001:db8:1:2::2", "2001:db8:1:2::3", 127, true},
      {"2001:db8:1:2::1", "2001:db8:1:2::2", 127, false},
      {"2001:db8:1:00ff::", "2001:db8:1:0080::", 57, true},  // a cut inside a byte
      {"2001:db8:1:00ff::", "2001:db8:1:007f::", 57, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_key(key(c.a), c.prefix) == source_key(key(c.b), c.prefix), c.same)
        << c.a << " " << c.b << " /" << c.prefix;
}

// Forged sources within one /64 draw on one bucket and one connection count.
TEST(SourceKeyTest, TablesCountANetworkOnce) {
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  RateLimiter limiter(10, 20);
  int allowed = 0;
  for (int i = 1; i <= 100; ++i) allowed += limiter.allow(key("2001:db8:5:6::" + std::to_string(i)), t0);
  EXPECT_EQ(allowed, 20);
  EXPECT_TRUE(limiter.allow(key("2001:db8:5:7::1"), t0));

  SourceConnections table(2, 48);
  EXPECT_TRUE(table.try_add(key("2001:db8:5:6::1")));
  EXPECT_TRUE(table.try_add(key("2001:db8:5:7::1")));
  EXPECT_FALSE(table.try_add(key("2001:db8:5:8::1")));
  table.remove(key("2001:db8:5:ffff::9"));
  EXPECT_EQ(table.count(key("2001:db8:5::")), 1u);
}

TEST(RateLimiterTest, BurstThenRateThenRefill) {
  RateLimiter limiter(10, 20);
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.allow(key("192.0.2.1"), t0);
  EXPECT_EQ(allowed, 20);
  // Other sources have buckets of their own.
  EXPECT_TRUE(limiter.allow(key("192.0.2.2"), t0));
  // 10 a second: after 0.5 s five more, after a long pause a full burst again.
  allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.allow(key("192.0.2.1"), t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(allowed, 5);
  allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.allow(key("192.0.2.1"), t0 + std::chrono::minutes(1));
  EXPECT_EQ(allowed, 20);
  // IPv4 over a dual-stack socket is the same source.
  EXPECT_FALSE(limiter.allow(key("::ffff:192.0.2.1"), t0 + std::chrono::minutes(1)));

  RateLimiter off(0, 20);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.allow(key("192.0.2.1"), t0));
}

// Forged sources in their millions neither grow the table nor lift the limit
// of a source that keeps sending.
TEST(RateLimiterTest, ForgedSourcesCannotGrowTheTable) {
  RateLimiter limiter(10, 20, 1024);
  const size_t slots = limiter.slots();
  auto t = Clock::time_point{} + std::chrono::hours(1);
  const AddressKey flooder = key("198.51.100.1");
  int flooder_allowed = 0;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    AddressKey forged = address_key(asio::ip::address_v4(0x0a000000u + i));
    limiter.allow(forged, t);
    if (i % 100 == 0) flooder_allowed += limiter.allow(flooder, t);
    t += std::chrono::microseconds(5);  // 200 000 forged datagrams in one second
  }
  EXPECT_EQ(limiter.slots(), slots);
  // 2000 attempts over one second: the burst and about ten refills; a slot
  // stolen now and then hands out a fresh burst, which stays rare.
  EXPECT_LE(flooder_allowed, 200);
}

TEST(SourceConnectionsTest, CountsPerSourceUpToTheLimit) {
  SourceConnections table(2);
  EXPECT_TRUE(table.try_add(key("192.0.2.1")));
  EXPECT_TRUE(table.try_add(key("192.0.2.1")));
  EXPECT_FALSE(table.try_add(key("192.0.2.1")));
  EXPECT_TRUE(table.try_add(key("192.0.2.2")));
  table.remove(key("192.0.2.1"));
  EXPECT_EQ(table.count(key("192.0.2.1")), 1u);
  EXPECT_TRUE(table.try_add(key("192.0.2.1")));
  table.remove(key("192.0.2.2"));
  EXPECT_EQ(table.count(key("192.0.2.2")), 0u);
}

}  // namespace
}  // namespace mirror
