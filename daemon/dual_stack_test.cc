// The daemon on "::" serves IPv4 and IPv6 clients on one socket per
// transport, and names each client in its own family.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_under_test.h"
#include "mirror_wire/mirror_wire.h"
#include "sip/sip.h"

namespace mirror::testing {
namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

Address numeric(const std::string& ip, unsigned short port) {
  Address a;
  if (ip.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
    a.size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
    a.size = sizeof v4;
  }
  return a;
}

unsigned short local_port(int s) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);  // the same place in both families
}

struct Reply {
  std::string text;
  unsigned short client_port = 0;
};

// One probe request from `ip` to the daemon at the same family's loopback
// address; the first response, whole headers (empty when none came in 10 s).
Reply ask(const std::string& ip, unsigned short port, const std::string& transport) {
  Address daemon = numeric(ip, port);
  int s = socket(daemon.storage.ss_family, transport == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
  Reply reply;
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string request = probe_request(host, host, transport == "udp" ? "UDP" : "TCP", 5060, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&daemon.storage), daemon.size) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    reply.client_port = local_port(s);
    pollfd p{s, POLLIN, 0};
    char buf[65536];
    while (reply.text.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.text.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return reply;
}

std::string header(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// This thread in a network namespace of its own, with loopback up, for as
// long as the object lives; the daemon started meanwhile stays in it.
class OwnNetwork {
 public:
  OwnNetwork() : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    up_ = ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close(s);
  }
  ~OwnNetwork() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool usable() const { return entered_ && up_; }

 private:
  int home_;
  bool entered_ = false;
  bool up_ = false;
};

void serves_both_families(const std::vector<std::string>& args) {
  DaemonProcess daemon(args);
  for (const std::string transport : {"udp", "tcp"}) {
    for (const std::string ip : {"127.0.0.1", "::1"}) {
      Reply r = ask(ip, daemon.port(), transport);
      ASSERT_NE(r.text, "") << transport << " from " << ip;
      std::string port = std::to_string(r.client_port);
      EXPECT_EQ(sondar::mirror_wire::source_of(sondar::sip::header_section(r.text)),
                (sondar::mirror_wire::SeenSource{transport, ip, r.client_port}));
      EXPECT_NE(header(r.text, "Via").find(";rport=" + port + ";branch=z9hG4bKabcdefgh;received=" + ip),
                std::string::npos)
          << r.text;
      std::string logged = " " + transport + " " + ip + ":" + port + " mirrored ";
      EXPECT_NE(
          daemon.log_until([&](const std::string& log) { return log.find(logged) != std::string::npos; }).find(logged),
          std::string::npos);
    }
  }
}

TEST(DualStackTest, OneAddressServesBothFamiliesEachNamedInItsOwn) {
  serves_both_families({"--address", "::", "--threads", "2"});
}

// Where the system makes "::" IPv6 only by default, the daemon still serves both.
TEST(DualStackTest, BothFamiliesWhereTheSystemDefaultsToIPv6Only) {
  OwnNetwork net;
  if (!net.usable()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  std::ofstream("/proc/sys/net/ipv6/bindv6only") << "1\n";
  std::string v6only;
  std::ifstream("/proc/sys/net/ipv6/bindv6only") >> v6only;
  ASSERT_EQ(v6only, "1");
  serves_both_families({"--address", "::", "--threads", "2"});
}

}  // namespace
}  // namespace mirror::testing
