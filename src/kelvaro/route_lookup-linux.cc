// The route of one destination, from the kernel itself: the main table's
// default gateway is not the whole story under policy routing, VPNs or more
// specific routes.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "route_lookup.h"

namespace kelvaro {
namespace {

// Owns one rtnetlink descriptor, so each early return in ask_route closes it. Copying is deleted
// because two owners would close the same descriptor twice. A failed socket() leaves fd_ negative;
// the caller must test fd() before use.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes the attribute at the aligned end of the message, then moves nlmsg_len past it, so calls
// stack. With IPv4 the length goes from 28 (16 header, 12 rtmsg) to 36 after the destination and
// 44 after the source. Nothing here checks for room: the caller's buffer must have it.
void add_address(nlmsghdr* h, unsigned short type, const void* a, size_t size) {
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
  attr->rta_type = type;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attr), a, size);
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
}

// One RTM_GETROUTE for `destination` (from `source` when given), both
// `size` bytes of family `family`, and the kernel's answer read.
std::optional<RouteFacts> ask_route(unsigned char family, const void* destination, const void* source, size_t size) {
  NetlinkSocket s;
  if (s.fd() < 0) return std::nullopt;
  // The kernel answers at once; the timeout only keeps a broken netlink from holding the run.
  timeval limit{1, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Sized for the larger family, two IPv6 attributes, and zeroed so that rtmsg fields not set
  // below stay 0.
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + 2 * RTA_SPACE(sizeof(in6_addr))] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(request);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = 1;
  auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
  r->rtm_family = family;
  // Prefix length in bits: 4 bytes give 32 and 16 give 128, a single host.
  r->rtm_dst_len = static_cast<unsigned char>(8 * size);
  add_address(h, RTA_DST, destination, size);
  if (source) {
    r->rtm_src_len = static_cast<unsigned char>(8 * size);
    add_address(h, RTA_SRC, source, size);
  }
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.fd(), request, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char reply[8192];
  ssize_t n = recv(s.fd(), reply, sizeof reply, 0);
  if (n <= 0) return std::nullopt;
  return read_route_reply(std::string_view(reply, static_cast<size_t>(n)));
}

}  // namespace

std::optional<RouteFacts> read_route_reply(std::string_view reply) {
  if (reply.size() < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  nlmsghdr h;
  // Copied out rather than cast, since a string_view promises no alignment.
  std::memcpy(&h, reply.data(), sizeof h);
  // The loop below bounds its reads by nlmsg_len alone, so it must not exceed the bytes received.
  if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len > reply.size() || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return std::nullopt;
  rtmsg r;
  std::memcpy(&r, reply.data() + NLMSG_HDRLEN, sizeof r);
  if (r.rtm_family != AF_INET && r.rtm_family != AF_INET6) return std::nullopt;
  const size_t address_size = r.rtm_family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
  RouteFacts facts;
  size_t at = NLMSG_LENGTH(sizeof(rtmsg));
  at = NLMSG_ALIGN(at);
  while (at + sizeof(rtattr) <= h.nlmsg_len) {
    rtattr a;
    std::memcpy(&a, reply.data() + at, sizeof a);
    // A length below the attribute's own header is refused; a zero would keep the loop on the same
    // spot for good.
    if (a.rta_len < sizeof a || at + a.rta_len > h.nlmsg_len) return std::nullopt;
    // A gateway of another size than the family's address is skipped, not an error.
    if (a.rta_type == RTA_GATEWAY && a.rta_len == RTA_LENGTH(address_size)) {
      in6_addr gateway;  // room for either family
      std::memcpy(&gateway, reply.data() + at + RTA_LENGTH(0), address_size);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(r.rtm_family, &gateway, text, sizeof text);
      facts.gateway = text;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  // Without a gateway attribute this is still an answer, with an empty gateway, unlike nullopt.
  return facts;
}

std::optional<RouteFacts> route_to(in_addr destination, in_addr source) {
  // The any-address becomes null, so ask_route sends no RTA_SRC.
  return ask_route(AF_INET, &destination, source.s_addr != INADDR_ANY ? &source : nullptr, sizeof destination);
}

std::optional<RouteFacts> route_to(const in6_addr& destination, const in6_addr& source) {
  return ask_route(AF_INET6, &destination, IN6_IS_ADDR_UNSPECIFIED(&source) ? nullptr : &source, sizeof destination);
}

}  // namespace kelvaro
