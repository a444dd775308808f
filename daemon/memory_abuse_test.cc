// The daemon's memory under attack over real sockets: what it holds stays
// near its limits, and what it no longer needs goes back to the system.
// Each test runs the real kelvaro-daemon in a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_under_test.h"

namespace mirror::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 512 clients each sending a 1 MiB body: refused early with the default
// limits, the daemon staying small and serving afterwards. (The byte cap for
// a raised body limit: ServerFixture.HeldBytesStayUnderTheCap.)
TEST(DaemonAbuseTest, BodyFloodKeepsMemorySmall) {
  DaemonProcess daemon({});
  std::string head = probe_request("127.0.0.1", "127.0.0.1", "TCP");
  head = head.substr(0, head.find("Content-Length: ")) + "Content-Length: 1048576\r\n\r\n";
  struct Client {
    int fd;
    size_t sent = 0;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 512; ++i) clients.push_back({connect_from(daemon.port(), source(1 + i / 16))});
  const std::string chunk(65536, 'x');
  const size_t total = head.size() + (1 << 20);
  auto deadline = Clock::now() + 10s;
  for (size_t busy = clients.size(); busy > 0 && Clock::now() < deadline;) {
    busy = 0;
    for (auto& c : clients) {
      if (c.fd < 0 || c.sent >= total) continue;
      ++busy;
      std::string_view data = c.sent < head.size() ? std::string_view(head).substr(c.sent) : chunk;
      data = data.substr(0, total - c.sent);
      ssize_t n = send(c.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
        close(c.fd);  // the daemon refused it
        c.fd = -1;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(daemon.peak_rss_kb(), 64 * 1024);
  EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1"));
  std::string log = daemon.log_until([](const std::string& l) { return sum_of(l, "tcp bad input ") >= 400; });
  EXPECT_GE(sum_of(log, "tcp bad input "), 400u);
  for (auto& c : clients)
    if (c.fd >= 0) close(c.fd);
}

// Clients that send whole large requests and never read: the answers are
// not built past the byte cap, so the daemon's memory stays near the cap
// even when every request becomes whole at the same moment.
TEST(DaemonAbuseTest, UnreadAnswersStayWithinTheByteCap) {
  const long cap_kb = 4096;
  DaemonProcess daemon({"--max-body", "1048576", "--max-buffered", std::to_string(cap_kb * 1024)});
  std::string request = probe_request("127.0.0.1", "127.0.0.1", "TCP");
  request = request.substr(0, request.find("Content-Length: ")) + "Content-Length: 1048576\r\n\r\n" +
            std::string(1 << 20, 'x');
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // the answers stay with the daemon
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source(1 + i / 16).c_str(), &from.sin_addr);
    to.sin_port = htons(daemon.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients.push_back(s);
  }
  // All but the last byte, then every last byte: the requests become whole together.
  std::vector<size_t> sent(clients.size(), 0);
  for (size_t end : {request.size() - 1, request.size()}) {
    auto deadline = Clock::now() + 60s;
    for (bool busy = true; busy && Clock::now() < deadline;) {
      busy = false;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i] < 0 || sent[i] >= end) continue;
        busy = true;
        ssize_t n = send(clients[i], request.data() + sent[i], end - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent[i] += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          close(clients[i]);  // refused over the cap
          clients[i] = -1;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Every client has its answer's first bytes or has been closed.
  auto deadline = Clock::now() + 60s;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0) poll(&p, 1, static_cast<int>(std::max<long>(0, (deadline - Clock::now()) / 1ms)));
  }
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back for its checks
  // The cap plus the daemon at rest (its libraries, TLS and HTTP included) and
  // the loops' buffers; without the cap's hold on answers this run takes 64 MB.
  EXPECT_LE(daemon.peak_rss_kb(), cap_kb + 16 * 1024);
#endif
  for (int fd : clients)
    if (fd >= 0) close(fd);
  EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1", 10000));
}

// After a large answer has gone, its memory goes back to the system: the
// daemon does not keep the room of its largest answer for the next.
TEST(DaemonAbuseTest, LargeAnswerMemoryIsReturned) {
  DaemonProcess daemon({"--max-body", "16777216"});
  [[maybe_unused]] long at_rest = daemon.rss_kb();
  std::string request = probe_request("127.0.0.1", "127.0.0.1", "TCP");
  request = request.substr(0, request.find("Content-Length: ")) + "Content-Length: 16777216\r\n\r\n" +
            std::string(16 << 20, 'x');
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(daemon.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Reads while sending: the answer may start before the request has all gone.
  size_t sent = 0, got = 0;
  char buf[65536];
  pollfd p{s, POLLIN | POLLOUT, 0};
  while (poll(&p, 1, 30000) > 0) {
    if (p.revents & POLLIN) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if ((p.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == request.size()) shutdown(s, SHUT_WR);
    }
    p.events = sent < request.size() ? POLLIN | POLLOUT : POLLIN;
  }
  close(s);
  EXPECT_GT(got, 4 * (16u << 20) / 3);  // both responses: Base64 of the whole request
#ifndef __SANITIZE_ADDRESS__            // the sanitizer holds freed memory back for its checks
  long now = at_rest;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
    if ((now = daemon.rss_kb()) <= at_rest + 8 * 1024) break;
  EXPECT_LE(now, at_rest + 8 * 1024);
#endif
}

}  // namespace
}  // namespace mirror::testing
