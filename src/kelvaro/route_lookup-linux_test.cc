/*
 * Checks the reply parser on messages built in memory, then the whole query against the running
 * kernel. Reply assembles a message piece by piece and restates its length after each step, so a
 * test can chain attributes and take the bytes at the end. The parser tests need no socket; the
 * loopback test does, and depends on the machine's own routing.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <gtest/gtest.h>

#include "route_lookup.h"

namespace kelvaro {
namespace {

// A kernel answer as rtnetlink lays it out: header, rtmsg, attributes.
struct Reply {
  std::string bytes;

  explicit Reply(unsigned short type = RTM_NEWROUTE, unsigned char family = AF_INET) {
    bytes.resize(NLMSG_LENGTH(sizeof(rtmsg)));
    nlmsghdr h{};
    h.nlmsg_type = type;
    std::memcpy(bytes.data(), &h, sizeof h);
    rtmsg r{};
    r.rtm_family = family;
    // Stays 32 for IPv6 replies too; read_route_reply does not look at this field.
    r.rtm_dst_len = 32;
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &r, sizeof r);
    seal();
  }
  // Tries the text as IPv6 first and falls back to IPv4, so the size follows the text, not the
  // family given to the constructor. Returns *this for chaining.
  Reply& address(unsigned short type, const char* text) {
    in6_addr a{};  // room for either family
    const bool six = inet_pton(AF_INET6, text, &a) == 1;
    if (!six) inet_pton(AF_INET, text, &a);
    const size_t size = six ? sizeof(in6_addr) : sizeof(in_addr);
    rtattr attr{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    // Attributes start on a 4-byte boundary; the padding has to be in place before the append.
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    bytes.append(reinterpret_cast<const char*>(&attr), sizeof attr);
    bytes.append(reinterpret_cast<const char*>(&a), size);
    seal();
    return *this;
  }
  // Must run after each change of size, or the header's length would no longer match the bytes.
  void seal() {
    auto length = static_cast<unsigned>(bytes.size());
    std::memcpy(bytes.data(), &length, sizeof length);  // nlmsg_len comes first
  }
};

TEST(ReadRouteReplyTest, GatewayOfTheRouteOrNone) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::optional<std::string>> gateway;  // outer nullopt: no answer
  } cases[] = {
      {"via a gateway",
       Reply()
           .address(RTA_DST, "198.18.100.2")
           .address(RTA_GATEWAY, "10.201.0.254")
           .address(RTA_PREFSRC, "10.201.0.2")
           .bytes,
       std::optional<std::string>("10.201.0.254")},
      {"on link", Reply().address(RTA_DST, "10.201.0.7").address(RTA_PREFSRC, "10.201.0.2").bytes,
       std::optional<std::string>()},
      {"an error", Reply(NLMSG_ERROR).bytes, std::nullopt},
      {"IPv6 via a gateway",
       Reply(RTM_NEWROUTE, AF_INET6).address(RTA_DST, "2001:db8:76::2").address(RTA_GATEWAY, "fe80::1").bytes,
       std::optional<std::string>("fe80::1")},
      {"IPv6 on link", Reply(RTM_NEWROUTE, AF_INET6).address(RTA_DST, "fd00:76::9").bytes,
       std::optional<std::string>()},
      {"another family", Reply(RTM_NEWROUTE, AF_BRIDGE).bytes, std::nullopt},
      {"cut in its header", Reply().bytes.substr(0, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto facts = read_route_reply(c.reply);
    // Stops this test on a mismatch, so the dereference of c.gateway below has a value whenever
    // facts does.
    ASSERT_EQ(facts.has_value(), c.gateway.has_value());
    if (facts) {
      EXPECT_EQ(facts->gateway, *c.gateway);
    }
  }
  // An attribute longer than the message: not read past its end.
  std::string cut = Reply().address(RTA_GATEWAY, "10.201.0.254").bytes;
  // 28 bytes of headers and an 8-byte attribute make 36; the cut leaves 34. The header is restated
  // as 34 so that the message length passes and the attribute's own check (28 + 8 > 34) has to
  // refuse it.
  cut.resize(cut.size() - 2);
  unsigned length = static_cast<unsigned>(cut.size());
  std::memcpy(cut.data(), &length, sizeof length);
  EXPECT_FALSE(read_route_reply(cut));
}

// The kernel's own answer for loopback: a local route, no gateway.
TEST(RouteToTest, LoopbackHasNoGateway) {
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  // The any-address leaves the source out of the request; the second call below sends one.
  auto facts = route_to(loopback, in_addr{htonl(INADDR_ANY)});
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->gateway);
  facts = route_to(loopback, loopback);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->gateway);
  if (auto six = route_to(in6addr_loopback, in6addr_any)) {  // none where IPv6 is off
    EXPECT_FALSE(six->gateway);
  }
}

}  // namespace
}  // namespace kelvaro
