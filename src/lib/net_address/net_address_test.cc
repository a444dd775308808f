/*
 * Runs one table of texts through the four address functions, so that each row shows how they
 * agree on the same input. Beside plain addresses it holds near misses: brackets, a zone, three
 * octets, an octet over 255 and empty text.
 */
#include "net_address/net_address.h"

#include <gtest/gtest.h>

namespace sondar {
namespace {

TEST(NetAddressTest, ReadsNumericAddressesOnly) {
  struct Case {
    const char* text;
    // The last two can be true only where ip is. An IPv4-mapped address counts as IPv6 and is
    // judged by its IPv6 bytes, hence not private.
    bool ip, v6, private_or_shared;
    const char* without_brackets;
  } cases[] = {
      {"192.0.2.1", true, false, false, "192.0.2.1"},
      {"10.1.2.3", true, false, true, "10.1.2.3"},
      {"100.64.0.1", true, false, true, "100.64.0.1"},
      {"2001:DB8::2", true, true, false, "2001:DB8::2"},
      {"fd00:76::2", true, true, true, "fd00:76::2"},
      {"::ffff:10.0.0.1", true, true, false, "::ffff:10.0.0.1"},
      {"[2001:db8::2]", false, false, false, "2001:db8::2"},
      {"[192.0.2.1]", false, false, false, "[192.0.2.1]"},  // brackets are for IPv6 only
      {"[]", false, false, false, "[]"},
      {"example.net", false, false, false, "example.net"},
      {"fe80::1%eth0", false, false, false, "fe80::1%eth0"},
      {"10.1.2", false, false, false, "10.1.2"},
      {"300.1.1.1", false, false, false, "300.1.1.1"},
      {"", false, false, false, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's text to a failure, which would otherwise not tell which row it came from.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_ip_address(c.text), c.ip);
    EXPECT_EQ(is_ipv6_address(c.text), c.v6);
    EXPECT_EQ(is_private_or_shared(c.text), c.private_or_shared);
    EXPECT_EQ(without_brackets(c.text), c.without_brackets);
  }
  // A NUL inside the text ends no parse early.
  EXPECT_FALSE(is_ip_address(std::string_view("10.0.0.1\0x", 10)));
}

}  // namespace
}  // namespace sondar
