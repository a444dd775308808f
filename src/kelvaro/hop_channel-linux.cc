// The tracer's socket on Linux: IP_RECVERR (IPV6_RECVERR) puts each ICMP
// (ICMPv6) error that our datagrams cause on the socket's error queue, with
// the offender's address and the quoted payload, so no raw socket (and no
// privilege) is needed.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "hop_channel.h"
#include "hop_channel_linux.h"
#include "route_lookup.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;

// Routers quote at most 576 bytes in all (RFC 1812), 1280 over IPv6 (RFC
// 4443); some quote more. Room for any quote a standard-sized datagram can carry.
constexpr size_t QUOTE_ROOM = 65536;

[[noreturn]] void fail(const std::string& what) { throw HopChannelError(what + ": " + std::strerror(errno)); }

std::string numeric(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string numeric(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

// An IPv4 or IPv6 socket address; the family is the local address's, so the
// trace goes the way the main test went.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  sockaddr_in& v4() { return reinterpret_cast<sockaddr_in&>(storage); }
  sockaddr_in6& v6() { return reinterpret_cast<sockaddr_in6&>(storage); }
};

SocketAddress resolve(const std::string& host, int family, unsigned short port, int flags = 0) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found)
    throw HopChannelError("Couldn't resolve " + host + ": " + gai_strerror(rc));
  SocketAddress a;
  a.size = found->ai_addrlen;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (family == AF_INET6)
    a.v6().sin6_port = htons(port);
  else
    a.v4().sin_port = htons(port);
  return a;
}

// What an error-queue message of one family looks like: its control message
// and ICMP origin, and the ICMP types that mean a hop's answer.
struct ErrorFamily {
  int level, type;
  uint8_t origin;
  sa_family_t family;
  size_t offender_size;
  uint8_t time_exceeded, unreachable;
};
constexpr ErrorFamily ICMP4{SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, AF_INET, sizeof(sockaddr_in), 11, 3};
constexpr ErrorFamily ICMP6{SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, AF_INET6, sizeof(sockaddr_in6), 3, 1};

// Path-MTU signalling: IPv4's fragmentation needed, IPv6's packet too big.
bool too_big(const ErrorFamily& f, const sock_extended_err& e) {
  return f.family == AF_INET ? e.ee_type == 3 && e.ee_code == 4 : e.ee_type == 2;
}

// The IPv4 routes of /proc/net/route: destination, gateway and mask in
// network byte order, as the kernel prints them (hex of the raw word).
struct RouteEntry {
  in_addr_t destination, gateway, mask;
};

std::vector<RouteEntry> read_routes() {
  std::vector<RouteEntry> routes;
  std::ifstream file("/proc/net/route");
  std::string line;
  std::getline(file, line);
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string dev, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> dev >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    char *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
    RouteEntry r{static_cast<in_addr_t>(std::strtoul(destination.c_str(), &e1, 16)),
                 static_cast<in_addr_t>(std::strtoul(gateway.c_str(), &e2, 16)),
                 static_cast<in_addr_t>(std::strtoul(mask.c_str(), &e3, 16))};
    if (*e1 == '\0' && *e2 == '\0' && *e3 == '\0') routes.push_back(r);
  }
  return routes;
}

// The most specific route of the main table to `a` has no gateway: the
// guess when the kernel cannot be asked for the route itself.
bool routed_directly(in_addr a) {
  std::optional<RouteEntry> best;
  for (const RouteEntry& r : read_routes())
    if ((a.s_addr & r.mask) == r.destination && (!best || ntohl(r.mask) > ntohl(best->mask))) best = r;
  return best && best->gateway == 0;
}

class LinuxHopChannel : public HopChannel {
 public:
  explicit LinuxHopChannel(const HopTarget& t) : payload_(t.payload), quote_(QUOTE_ROOM, '\0') {
    six_ = t.local_address.find(':') != std::string::npos;
    const ErrorFamily& f = six_ ? ICMP6 : ICMP4;
    fd_ = socket(f.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("Couldn't create the UDP socket");
    const int on = 1;
    if (setsockopt(fd_, f.level, f.type, &on, sizeof on) != 0) fail("Couldn't ask for ICMP errors");
    SocketAddress local;
    try {
      local = resolve(t.local_address, f.family, t.local_port, AI_NUMERICHOST);
    } catch (const HopChannelError&) {
      throw HopChannelError("Bad local address " + t.local_address);
    }
    if (bind(fd_, local.get(), local.size) != 0) fail("Couldn't bind the UDP socket");
    SocketAddress peer = resolve(t.server, f.family, t.server_port);
    if (connect(fd_, peer.get(), peer.size) != 0) fail("Couldn't connect the UDP socket");
    std::optional<RouteFacts> route;
    if (six_) {
      server_ = numeric(peer.v6().sin6_addr);
      route = route_to(peer.v6().sin6_addr, local.v6().sin6_addr);
    } else {
      server_ = numeric(peer.v4().sin_addr);
      route = route_to(peer.v4().sin_addr, local.v4().sin_addr);
    }
    if (route) {
      gateway_ = route->gateway;
      on_link_ = !gateway_;
    } else {
      on_link_ = !six_ && routed_directly(peer.v4().sin_addr);  // the table read is IPv4's
    }
  }
  ~LinuxHopChannel() override { close(fd_); }

  void send(int ttl) override {
    const int set = six_ ? setsockopt(fd_, SOL_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                         : setsockopt(fd_, SOL_IP, IP_TTL, &ttl, sizeof ttl);
    if (set != 0) fail("Couldn't set the TTL");
    // An earlier ICMP error may still be pending as the socket's error; the
    // send is what matters, so one retry after it was taken.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::send(fd_, payload_.data(), payload_.size(), 0) == static_cast<ssize_t>(payload_.size())) return;
      if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH) break;
    }
    fail("Couldn't send the request via UDP");
  }

  void drain() override {
    while (read_error()) {
    }
    char sink[2048];
    while (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) >= 0 || errno == ECONNREFUSED || errno == EHOSTUNREACH) {
    }
  }

  bool server_on_link() const override { return on_link_; }
  std::optional<std::string> gateway() const override { return gateway_; }

  std::optional<HopReply> wait(Clock::time_point deadline) override {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (p.revents & POLLERR)
        if (auto reply = read_error()) return reply;
      if (p.revents & POLLIN) {
        char sink[2048];
        if (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) >= 0) return HopReply{HopReply::Reached, server_, {}};
      }
    }
  }

 private:
  // One message from the error queue, when it is an ICMP error we can use.
  std::optional<HopReply> read_error() {
    alignas(cmsghdr) char control[512];
    sockaddr_in6 from{};
    iovec iov{quote_.data(), quote_.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    for (;;) {
      ssize_t n = recvmsg(fd_, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      if (auto reply = read_error_message(m, static_cast<size_t>(n))) return reply;
      m.msg_controllen = sizeof control;
    }
  }

  int fd_ = -1;
  bool six_ = false;
  std::string payload_;
  std::string quote_;
  std::string server_;
  bool on_link_ = false;
  std::optional<std::string> gateway_;
};

}  // namespace

std::optional<HopReply> read_error_message(const msghdr& m, size_t length) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    const ErrorFamily* found = nullptr;
    for (const ErrorFamily* f : {&ICMP4, &ICMP6})
      if (c->cmsg_level == f->level && c->cmsg_type == f->type) found = f;
    if (!found) continue;
    const ErrorFamily& f = *found;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + f.offender_size)) return std::nullopt;
    sock_extended_err e;
    std::memcpy(&e, CMSG_DATA(c), sizeof e);
    if (e.ee_origin != f.origin) return std::nullopt;  // a local error, not a hop's answer
    sockaddr_storage offender{};
    std::memcpy(&offender, CMSG_DATA(c) + sizeof e, f.offender_size);
    if (offender.ss_family != f.family) return std::nullopt;
    HopReply r;
    if (e.ee_type == f.time_exceeded)
      r.kind = HopReply::TimeExceeded;
    else if (too_big(f, e))
      r.kind = HopReply::TooBig;
    else if (e.ee_type == f.unreachable)
      r.kind = HopReply::Unreachable;
    else
      return std::nullopt;
    r.address = f.family == AF_INET6 ? numeric(reinterpret_cast<const sockaddr_in6&>(offender).sin6_addr)
                                     : numeric(reinterpret_cast<const sockaddr_in&>(offender).sin_addr);
    // recvmsg answers how much of the quote it copied; a cut one is still a quote.
    if (m.msg_iovlen > 0)
      r.quote.assign(static_cast<const char*>(m.msg_iov[0].iov_base), std::min(length, m.msg_iov[0].iov_len));
    return r;
  }
  return std::nullopt;
}

bool can_trace_hops() { return true; }

std::unique_ptr<HopChannel> open_hop_channel(const HopTarget& target) {
  return std::make_unique<LinuxHopChannel>(target);
}

std::optional<std::string> default_gateway() {
  for (const RouteEntry& r : read_routes())
    if (r.destination == 0 && r.mask == 0 && r.gateway != 0) return numeric(in_addr{r.gateway});
  return std::nullopt;
}

}  // namespace kelvaro
