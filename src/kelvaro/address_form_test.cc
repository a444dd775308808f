/*
 * Checks the written forms of a host through a table, then the comparison of two hosts through
 * pairs that must or must not match.
 */
#include "address_form.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(AddressFormTest, HostsAsGivenAndAsWritten) {
  struct Case {
    const char* given;
    const char* bare;
    const char* in_uri;
  };
  // The last row lacks its closing bracket: bare_host leaves it alone, the rest is then no IPv6
  // literal, and so uri_host adds no second bracket.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
      {"sip.example.invalid", "sip.example.invalid", "sip.example.invalid"},
      {"2001:db8::1", "2001:db8::1", "[2001:db8::1]"},
      {"[2001:db8::1]", "2001:db8::1", "[2001:db8::1]"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
      {"[sip.example.invalid]", "[sip.example.invalid]", "[sip.example.invalid]"},  // no address: left as given
      {"[2001:db8::1", "[2001:db8::1", "[2001:db8::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bare_host(c.given), c.bare) << c.given;
    EXPECT_EQ(uri_host(c.given), c.in_uri) << c.given;
  }
  EXPECT_EQ(host_port("fd00:76::2", "5060"), "[fd00:76::2]:5060");
  EXPECT_EQ(sdp_address_type("fd00:76::2"), "IP6");
  EXPECT_EQ(sdp_address_type("10.0.0.2"), "IP4");
}

TEST(AddressFormTest, SameHostComparesAddressesByValue) {
  EXPECT_TRUE(same_host("2001:DB8::1", "2001:db8:0:0::1"));
  EXPECT_TRUE(same_host("Sip.Example.Invalid", "sip.example.invalid"));
  EXPECT_TRUE(same_host("10.0.0.2", "10.0.0.2"));
  EXPECT_FALSE(same_host("2001:db8::1", "2001:db8::2"));
  // One text is the beginning of the other, so a comparison that stopped at the shorter one would
  // fail here.
  EXPECT_FALSE(same_host("10.0.0.2", "10.0.0.20"));
  EXPECT_FALSE(same_host("::ffff:10.0.0.2", "10.0.0.2"));  // as SIP writes them: different text, different kind
}

}  // namespace
}  // namespace kelvaro
