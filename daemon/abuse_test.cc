// The daemon attacked over real sockets, one test per kind of attack or
// mishap; each runs the real kelvaro-daemon in a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_under_test.h"

namespace mirror::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Sends `count` probe requests from one UDP socket in bursts of 20 (their
// replies fit the socket's receive buffer) and
// answers how many came back with both responses.
int udp_probe_bursts(unsigned short port, int count, int wait_ms = 1000) {
  std::string request = probe_request("127.0.0.1", "127.0.0.1", "UDP");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in daemon{};
  daemon.sin_family = AF_INET;
  daemon.sin_port = htons(port);
  daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon);
  int datagrams = 0;
  char buf[65536];
  for (int sent = 0; sent < count;) {
    int n = std::min(20, count - sent);
    for (int i = 0; i < n; ++i) send(s, request.data(), request.size(), 0);
    sent += n;
    pollfd p{s, POLLIN, 0};
    while (datagrams < 2 * sent && poll(&p, 1, wait_ms) > 0) datagrams += recv(s, buf, sizeof buf, 0) > 0;
  }
  close(s);
  return datagrams / 2;
}

// A stuck log reader: the pipe fills, yet every probe is answered; the lines
// that did not fit are counted, and named once the reader reads again.
TEST(DaemonAbuseTest, UnreadLogPipeDoesNotStopServing) {
  DaemonProcess daemon({"--rate", "0"});
  const int probes = 30000;  // some 2 MB of log against a 64 KiB pipe and a 1 MiB queue
  EXPECT_EQ(udp_probe_bursts(daemon.port(), probes), probes);
  EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1"));
  auto accounted = [](const std::string& log) {
    return count_of(log, " mirrored ") + sum_of(log, " log lines dropped", true);
  };
  std::string log = daemon.log_until([&](const std::string& l) { return accounted(l) >= probes + 1u; });
  EXPECT_GT(count_of(log, " mirrored "), 1000u);
  EXPECT_EQ(accounted(log), probes + 1u);
}

// The log reader goes away: no SIGPIPE death, serving goes on.
TEST(DaemonAbuseTest, VanishedLogReaderDoesNotStopServing) {
  DaemonProcess daemon({});
  daemon.close_log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(probe(daemon.port(), "udp", "127.0.0.1"));
    EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1"));
  }
  EXPECT_TRUE(daemon.alive());
}

// Holds `per_source` connections from each of `sources` addresses, opening
// new ones as the daemon closes old ones; every other connection trickles a
// byte now and then, the rest stay silent.
void connection_flood(unsigned short port, int sources, int per_source, std::atomic<bool>& stop,
                      std::atomic<int>& opened) {
  struct Held {
    int fd = -1;
    std::string from;
  };
  std::vector<Held> held;
  for (int s = 0; s < sources; ++s)
    for (int i = 0; i < per_source; ++i) held.push_back({-1, source(100 + s)});
  const std::string trickle = "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n";
  size_t trickled = 0;
  while (!stop) {
    std::vector<pollfd> polls;
    for (auto& h : held) {
      if (h.fd < 0 && (h.fd = connect_from(port, h.from)) >= 0) ++opened;
      polls.push_back({h.fd, POLLIN, 0});
    }
    poll(polls.data(), polls.size(), 50);
    char buf[4096];
    for (size_t i = 0; i < held.size(); ++i) {
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (recv(held[i].fd, buf, sizeof buf, 0) > 0) continue;
        close(held[i].fd);
        held[i].fd = -1;
      } else if (i % 2 == 0 && held[i].fd >= 0) {
        send(held[i].fd, &trickle[trickled % trickle.size()], 1, MSG_NOSIGNAL);
      }
    }
    ++trickled;
  }
  for (auto& h : held)
    if (h.fd >= 0) close(h.fd);
}

// Idle and trickling connections from many sources, more than the table
// holds, reopened as they are closed: real probes still get through.
TEST(DaemonAbuseTest, ConnectionFloodLeavesRoomForProbes) {
  DaemonProcess daemon({"--max-connections", "64", "--max-connections-per-source", "8", "--first-byte-timeout", "0.5",
                        "--idle-timeout", "1"});
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood(connection_flood, daemon.port(), 20, 8, std::ref(stop), std::ref(opened));
  while (opened < 160) std::this_thread::sleep_for(10ms);  // the table is full
  int served = 0;
  const int probes = 100;
  for (int i = 0; i < probes; ++i) served += probe(daemon.port(), "tcp", "127.0.0.1");
  stop = true;
  flood.join();
  EXPECT_GE(served, probes * 99 / 100);
  // The table was full: room was made. (That no source holds more than its
  // share: ServerFixture.ConnectionsPerSourceNeverPassTheCap.)
  std::string log = daemon.log_until([](const std::string& l) { return sum_of(l, "tcp closed for room ") > 0; });
  EXPECT_GT(sum_of(log, "tcp closed for room "), 0u) << log;
}

// Forged UDP sources must not make the daemon a reflector: what it sends
// back is at most three times what it got or 2 KiB more, or nothing; the
// real probe's requests, with or without their body, get their answer.
TEST(DaemonAbuseTest, UdpRepliesAreNeverMuchLargerThanRequests) {
  DaemonProcess daemon({"--rate", "0"});
  auto without_body = [](std::string r) {
    r.erase(r.find("\r\n\r\n") + 4);
    return r.replace(r.find("Content-Length: "), std::string::npos, "Content-Length: 0\r\n\r\n");
  };
  std::string via_heavy = "INVITE sip:a@b SIP/2.0\r\n";
  for (int i = 0; i < 40; ++i) via_heavy += "v: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ";rport\r\n";
  via_heavy += "f: a\r\nt: b\r\ni: c\r\nCSeq: 1 INVITE\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    bool answered;
  } cases[] = {
      {"11 bytes", "INVITE \r\n\r\n", false},
      {"the smallest plausible INVITE",
       "INVITE sip:a SIP/2.0\r\nv: SIP/2.0/UDP x\r\nf: a\r\nt: b\r\ni: c\r\nCSeq: 1 INVITE\r\n\r\n", true},
      {"Via-heavy", via_heavy, false},
      {"the probe's shortest", probe_request("1.1.1.1", "1.1.1.1", "UDP", 1, 1), true},
      {"the probe's usual", probe_request("192.168.100.100", "203.0.113.200", "UDP"), true},
      {"the probe's without its body", without_body(probe_request("192.168.100.100", "203.0.113.200", "UDP")), true},
  };
  for (const auto& c : cases) {
    // An answer may be slow on a busy machine; the wait for none can be short.
    std::string reply = udp_exchange(daemon.port(), "127.0.0.1", c.request, c.answered ? 10000 : 500);
    EXPECT_LE(reply.size(), std::max(3 * c.request.size(), c.request.size() + 2048)) << c.what;
    EXPECT_EQ(!reply.empty(), c.answered) << c.what;
  }
}

// The per-source bucket over UDP: a burst, then the rate; other sources keep
// their own; refusals are counted in a line a second, not logged one by one.
// One TCP client pipelines requests as fast as it can and reads the answers:
// it gets its turns, and probes over UDP and TCP on the same event loop are
// answered meanwhile.
TEST(DaemonAbuseTest, PipeliningClientDoesNotHoldTheLoop) {
  DaemonProcess daemon({"--threads", "1"});
  std::atomic<bool> stop{false};
  std::atomic<size_t> answered{0};
  std::thread client([&] {
    int fd = connect_from(daemon.port(), source(9));
    pollfd p{fd, POLLOUT, 0};
    if (fd < 0 || poll(&p, 1, 10000) <= 0) return;
    std::string requests;
    for (int i = 0; i < 64; ++i) requests += probe_request(source(9), "127.0.0.1", "TCP");
    size_t at = 0;
    char buf[65536];
    while (!stop) {
      ssize_t n = send(fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) at = (at + static_cast<size_t>(n)) % requests.size();
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) answered += static_cast<size_t>(n);
      if (n == 0) break;
    }
    close(fd);
  });
  while (answered < (1u << 20)) std::this_thread::sleep_for(10ms);
  const size_t before = answered;
  ProbeCount probes = probe_until(daemon.port(), [&] { return answered > before; });
  const size_t after = answered;
  stop = true;
  client.join();
  EXPECT_EQ(probes.answered, probes.sent);
  EXPECT_GT(after, before) << "the client was served meanwhile";
}

TEST(DaemonAbuseTest, RateLimitPerSourceCountedNotLogged) {
  DaemonProcess daemon({"--rate", "10", "--burst", "20"});
  const int sent = 400;
  auto start = Clock::now();
  int answered = udp_probe_bursts(daemon.port(), sent, 50);
  EXPECT_TRUE(probe(daemon.port(), "udp", source(7)));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LE(answered, 20 + 10 * seconds + 2);  // the burst, then ten a second
  // Every datagram is either served or counted; replies late for the client
  // still show in the log, so the log is the measure.
  std::string log = daemon.log_until(
      [&](const std::string& l) { return count_of(l, " mirrored ") + sum_of(l, "rate-limited ") >= sent + 1u; });
  size_t mirrored = count_of(log, " mirrored ");
  EXPECT_GE(mirrored, std::max(answered + 1u, 21u));  // the burst and the other source's probe at least
  EXPECT_EQ(mirrored + sum_of(log, "rate-limited "), sent + 1u);
  EXPECT_LE(mirrored, 20 + 10 * seconds + 3);
  EXPECT_EQ(count_of(log, "\n"), mirrored + count_of(log, "not served: "));  // refusals only as count lines
  EXPECT_LE(count_of(log, "not served: "), seconds + 3);                     // at most one a second
}

// A flood of valid INVITEs from a few sources: their buckets turn most of it
// away cheaply, and probes from elsewhere are answered.
TEST(DaemonAbuseTest, UdpFloodFromFewSourcesLeavesProbesServed) {
  DaemonProcess daemon({});
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string request = probe_request("10.0.0.1", "127.0.0.1", "UDP");
    std::vector<int> sockets;
    for (int i = 0; i < 3; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, source(200 + i).c_str(), &from.sin_addr);
      to.sin_port = htons(daemon.port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sockets.push_back(s);
    }
    // Paced so that the flood stays within what one shared core can take;
    // the unpaced figure is scripts/bench-daemon-abuse's.
    for (int round = 0; !stop && round < 1000; ++round) {
      for (int i = 0; i < 300; ++i) send(sockets[i % 3], request.data(), request.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(5ms);
    }
    for (int s : sockets) close(s);
  });
  int served = 0;
  const int probes = 40;
  for (int i = 0; i < probes; ++i) {
    served += probe(daemon.port(), "udp", source(1 + i), 1000);  // each its own source, as real probes are
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  flood.join();
  EXPECT_GE(served, probes - 1);
  std::string log = daemon.log_until([](const std::string& l) { return sum_of(l, "rate-limited ") > 1000; });
  EXPECT_GT(sum_of(log, "rate-limited "), 1000u);
}

// Out of file descriptors: the daemon says at start-up that it lowered its
// connection cap to fit the limit; and when accept fails all the same, the
// connection that has gone longest without a whole request makes room, so
// that a probe is served while idle connections hold every descriptor, and
// the accept loop does not spin.
TEST(DaemonAbuseTest, FileDescriptorShortage) {
  {
    DaemonProcess daemon({"--max-connections", "512"}, 64);
    std::string log = daemon.log_until([](const std::string& l) { return l.find(" instead of 512") != l.npos; });
    EXPECT_NE(log.find("TCP connections instead of 512"), std::string::npos);
  }
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' type checks open a pipe to probe memory; with no
  // descriptor free they report errors that are not there.
  GTEST_SKIP() << "accept without free descriptors is checked in the normal build";
#endif
  DaemonProcess daemon({"--first-byte-timeout", "30", "--idle-timeout", "30"});
  rlimit low{40, 40};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) held.push_back(connect_from(daemon.port(), source(1 + i / 10)));
  // Its loop may hold no other connection: room is made where the held ones are.
  EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1", 10000))
      << daemon.log_until([](const std::string& l) { return l.find("closed for room") != l.npos; });
  std::string log = daemon.log_until([](const std::string& l) {
    return sum_of(l, "accept failed for want of descriptors ") > 0 && sum_of(l, "tcp closed for room ") > 0;
  });
  EXPECT_GT(sum_of(log, "accept failed for want of descriptors "), 0u) << log;
  EXPECT_GT(sum_of(log, "tcp closed for room "), 0u) << log;
  double before = daemon.cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(daemon.cpu_seconds() - before, 0.5);  // a spinning accept loop takes the whole second
  for (int fd : held) close(fd);
}

// A port this daemon serves is its own: a second daemon on it exits with
// status 2, and no other socket can join it, whichever transport is taken,
// with one event loop or a UDP socket for each of several.
TEST(DaemonAbuseTest, ServedPortIsNotShared) {
  for (std::vector<std::string> threads : {std::vector<std::string>{}, std::vector<std::string>{"--threads", "2"}}) {
    SCOPED_TRACE(threads.empty() ? "one loop" : "two loops");
    auto with_threads = [&](std::vector<std::string> args) {
      args.insert(args.end(), threads.begin(), threads.end());
      return args;
    };
    DaemonProcess first(threads);
    auto second = start_daemon(with_threads({"--port", std::to_string(first.port())}));
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.error.find("cannot listen"), std::string::npos) << second.error;

    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
      // A socket that would share the port if the daemon let it.
      auto sharing_socket = [type] {
        int s = socket(AF_INET, type, 0);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return s;
      };
      auto bind_to = [](int s, unsigned short port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      };
      int joiner = sharing_socket();
      EXPECT_NE(bind_to(joiner, first.port()), 0);
      close(joiner);
      // Taken by someone else on this transport only: the daemon does not join.
      int holder = sharing_socket();
      ASSERT_EQ(bind_to(holder, 0), 0);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(listen(holder, 1), 0);
      }
      sockaddr_in bound{};
      socklen_t length = sizeof bound;
      getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length);
      auto late = start_daemon(with_threads({"--port", std::to_string(ntohs(bound.sin_port))}));
      close(holder);
      EXPECT_TRUE(late.exited);
      EXPECT_EQ(late.status, 2);
      EXPECT_NE(late.error.find("cannot listen"), std::string::npos) << late.error;
    }
  }
}

// The counters as a monitoring system reads them (--metrics).
TEST(DaemonAbuseTest, MetricsShowTheCounters) {
  DaemonProcess daemon({"--metrics", "127.0.0.1:0", "--rate", "1", "--burst", "1"});
  const unsigned short metrics_port = metrics_port_of(daemon);
  ASSERT_NE(metrics_port, 0);
  EXPECT_TRUE(probe(daemon.port(), "udp", "127.0.0.1"));
  EXPECT_FALSE(probe(daemon.port(), "udp", "127.0.0.1", 300));  // the bucket is empty
  EXPECT_TRUE(probe(daemon.port(), "tcp", "127.0.0.1"));
  // The refused datagram may still be on its way through the other event loop.
  const std::vector<std::string> lines = {"kelvaro_probes_served_total{transport=\"udp\"} 1\n",
                                          "kelvaro_probes_served_total{transport=\"tcp\"} 1\n",
                                          "kelvaro_rate_limited_total 1\n"};
  const std::string page = metrics_page_with(metrics_port, lines);
  for (const std::string& line : lines) EXPECT_NE(page.find(line), std::string::npos) << line << page;
}

}  // namespace
}  // namespace mirror::testing
