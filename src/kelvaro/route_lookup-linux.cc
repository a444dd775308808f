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

void add_address(nlmsghdr* h, unsigned short type, in_addr a) {
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
  attr->rta_type = type;
  attr->rta_len = RTA_LENGTH(sizeof a);
  std::memcpy(RTA_DATA(attr), &a, sizeof a);
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
}

}  // namespace

std::optional<RouteFacts> read_route_reply(std::string_view reply) {
  if (reply.size() < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  nlmsghdr h;
  std::memcpy(&h, reply.data(), sizeof h);
  if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len > reply.size() || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return std::nullopt;
  rtmsg r;
  std::memcpy(&r, reply.data() + NLMSG_HDRLEN, sizeof r);
  if (r.rtm_family != AF_INET) return std::nullopt;
  RouteFacts facts;
  size_t at = NLMSG_LENGTH(sizeof(rtmsg));
  at = NLMSG_ALIGN(at);
  while (at + sizeof(rtattr) <= h.nlmsg_len) {
    rtattr a;
    std::memcpy(&a, reply.data() + at, sizeof a);
    if (a.rta_len < sizeof a || at + a.rta_len > h.nlmsg_len) return std::nullopt;
    if (a.rta_type == RTA_GATEWAY && a.rta_len == RTA_LENGTH(sizeof(in_addr))) {
      in_addr gateway;
      std::memcpy(&gateway, reply.data() + at + RTA_LENGTH(0), sizeof gateway);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &gateway, text, sizeof text);
      facts.gateway = text;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  return facts;
}

std::optional<RouteFacts> route_to(in_addr destination, in_addr source) {
  NetlinkSocket s;
  if (s.fd() < 0) return std::nullopt;
  // The kernel answers at once; the timeout only keeps a broken netlink from holding the run.
  timeval limit{1, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg)) + 2 * RTA_SPACE(sizeof(in_addr))] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(request);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = 1;
  auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
  r->rtm_family = AF_INET;
  r->rtm_dst_len = 32;
  add_address(h, RTA_DST, destination);
  if (source.s_addr != INADDR_ANY) {
    r->rtm_src_len = 32;
    add_address(h, RTA_SRC, source);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.fd(), request, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char reply[8192];
  ssize_t n = recv(s.fd(), reply, sizeof reply, 0);
  if (n <= 0) return std::nullopt;
  return read_route_reply(std::string_view(reply, static_cast<size_t>(n)));
}

}  // namespace kelvaro
