#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "hop_channel.h"
#include "hop_channel_linux.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;

// A UDP port on `loopback` that nothing listens on: bound, its number read, closed (0: none).
unsigned short free_udp_port(const char* loopback = "127.0.0.1") {
  const bool six = std::strchr(loopback, ':') != nullptr;
  int fd = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  a6.sin6_family = AF_INET6;
  a4.sin_family = AF_INET;
  inet_pton(AF_INET6, loopback, &a6.sin6_addr);
  inet_pton(AF_INET, loopback, &a4.sin_addr);
  auto* a = six ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4);
  socklen_t n = six ? sizeof a6 : sizeof a4;
  const bool bound = bind(fd, a, n) == 0 && getsockname(fd, a, &n) == 0;
  close(fd);
  return bound ? ntohs(six ? a6.sin6_port : a4.sin_port) : 0;
}

HopTarget target(unsigned short server_port, std::string payload, const char* loopback = "127.0.0.1") {
  return {loopback, free_udp_port(loopback), loopback, server_port, std::move(payload)};
}

// The kernel quotes the whole datagram back from loopback: the error queue
// gives the port unreachable with its offender and our payload, unprivileged.
void expect_error_and_quote(const char* loopback) {
  const std::string payload = "INVITE sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\n";
  auto channel = open_hop_channel(target(free_udp_port(loopback), payload, loopback));
  ASSERT_TRUE(channel);
  channel->send(1);
  auto reply = channel->wait(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, HopReply::Unreachable);
  EXPECT_EQ(reply->address, loopback);
  EXPECT_EQ(reply->quote, payload);
  // The error was taken: the next send goes out, and drain clears its answer.
  channel->send(2);
  std::this_thread::sleep_for(50ms);
  channel->drain();
  EXPECT_FALSE(channel->wait(std::chrono::steady_clock::now() + 100ms));
}

TEST(LinuxHopChannelTest, ReadsTheIcmpErrorAndItsQuote) { expect_error_and_quote("127.0.0.1"); }

// The same over IPv6: IPV6_RECVERR, ICMPv6 port unreachable, the hop limit set per send.
TEST(LinuxHopChannelTest, ReadsTheIcmpv6ErrorAndItsQuote) {
  if (free_udp_port("::1") == 0) GTEST_SKIP() << "no IPv6 loopback";
  expect_error_and_quote("::1");
}

TEST(LinuxHopChannelTest, AnAnswerFromTheServerIsTheDaemonReached) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &n);
  std::thread echo([&] {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got > 0) sendto(server, "SIP/2.0 100 Trying\r\n\r\n", 22, 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  auto channel = open_hop_channel(target(ntohs(a.sin_port), "INVITE"));
  channel->send(64);
  auto reply = channel->wait(std::chrono::steady_clock::now() + 5s);
  echo.join();
  close(server);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, HopReply::Reached);
  EXPECT_EQ(reply->address, "127.0.0.1");
}

TEST(LinuxHopChannelTest, BadTargetsFailWithAText) {
  EXPECT_THROW(open_hop_channel({"not-an-address", 0, "127.0.0.1", 5060, "x"}), HopChannelError);
  EXPECT_THROW(open_hop_channel({"127.0.0.1", 0, "no-such-host.invalid", 5060, "x"}), HopChannelError);
}

// An error-queue message as the kernel lays it out; an IPv6 offender makes it an ICMPv6 one.
struct ErrorMessage {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))] = {};
  char data[64] = "quoted";
  iovec iov{data, sizeof data};
  msghdr m{};

  ErrorMessage(uint8_t origin, uint8_t type, const char* offender, uint8_t code = 0) {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    const bool six = std::strchr(offender, ':') != nullptr;
    c->cmsg_level = six ? SOL_IPV6 : SOL_IP;
    c->cmsg_type = six ? IPV6_RECVERR : IP_RECVERR;
    c->cmsg_len = CMSG_LEN(sizeof(sock_extended_err) + (six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
    sock_extended_err e{};
    e.ee_errno = EHOSTUNREACH;
    e.ee_origin = origin;
    e.ee_type = type;
    e.ee_code = code;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, offender, &from.sin_addr);
    sockaddr_in6 from6{};
    from6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, offender, &from6.sin6_addr);
    std::memcpy(CMSG_DATA(c), &e, sizeof e);
    if (six)
      std::memcpy(CMSG_DATA(c) + sizeof e, &from6, sizeof from6);
    else
      std::memcpy(CMSG_DATA(c) + sizeof e, &from, sizeof from);
  }
};

TEST(ReadErrorMessageTest, OnlyIcmpTimeExceededAndUnreachable) {
  ErrorMessage exceeded(SO_EE_ORIGIN_ICMP, 11, "100.64.0.1");
  auto r = read_error_message(exceeded.m, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, HopReply::TimeExceeded);
  EXPECT_EQ(r->address, "100.64.0.1");
  EXPECT_EQ(r->quote, "quoted");
  // A 28-byte quote: IP and UDP headers, none of our payload.
  r = read_error_message(exceeded.m, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->quote, "");

  EXPECT_EQ(read_error_message(ErrorMessage(SO_EE_ORIGIN_ICMP, 3, "10.0.0.1").m, 6)->kind, HopReply::Unreachable);
  // Fragmentation needed is path-MTU signalling, told apart from the other unreachables.
  EXPECT_EQ(read_error_message(ErrorMessage(SO_EE_ORIGIN_ICMP, 3, "10.0.0.1", 4).m, 6)->kind, HopReply::TooBig);
  EXPECT_EQ(read_error_message(ErrorMessage(SO_EE_ORIGIN_ICMP, 3, "10.0.0.1", 3).m, 6)->kind, HopReply::Unreachable);
  EXPECT_FALSE(read_error_message(ErrorMessage(SO_EE_ORIGIN_LOCAL, 0, "10.0.0.1").m, 6));  // e.g. EMSGSIZE
  EXPECT_FALSE(read_error_message(ErrorMessage(SO_EE_ORIGIN_ICMP, 12, "10.0.0.1").m, 6));  // parameter problem
  msghdr empty{};
  EXPECT_FALSE(read_error_message(empty, 0));
}

// ICMPv6 numbers its types differently: time exceeded is 3, unreachable 1, packet too big 2.
TEST(ReadErrorMessageTest, Icmpv6TypesAndOffender) {
  const struct {
    uint8_t origin, type;
    std::optional<HopReply::Kind> want;
  } cases[] = {
      {SO_EE_ORIGIN_ICMP6, 3, HopReply::TimeExceeded}, {SO_EE_ORIGIN_ICMP6, 1, HopReply::Unreachable},
      {SO_EE_ORIGIN_ICMP6, 2, HopReply::TooBig},       {SO_EE_ORIGIN_ICMP6, 4, std::nullopt},  // parameter problem
      {SO_EE_ORIGIN_ICMP6, 11, std::nullopt},          {SO_EE_ORIGIN_ICMP, 3, std::nullopt},   // not ICMPv6
  };
  for (const auto& c : cases) {
    auto r = read_error_message(ErrorMessage(c.origin, c.type, "2001:db8:76::1").m, 6);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << int(c.type);
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.want) << int(c.type);
    EXPECT_EQ(r->address, "2001:db8:76::1");
    EXPECT_EQ(r->quote, "quoted");
  }
}

}  // namespace
}  // namespace kelvaro
