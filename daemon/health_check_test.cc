// A SIP monitor's view of the running daemon: OPTIONS over UDP and TCP is
// answered 200 OK, small, and counted on the metrics page.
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

// What a monitoring plugin or `sipp -sn uac`-style pinger sends.
std::string options_request(const std::string& transport) {
  // The transport goes into the Via and also into the Call-ID, so the UDP and TCP requests do not
  // share a dialog.
  return "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/" +
         transport +
         " 127.0.0.1:5099;branch=z9hG4bK-health;rport\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:monitor@127.0.0.1>;tag=m1\r\nTo: <sip:ping@127.0.0.1>\r\n"
         "Call-ID: health-" +
         transport + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n";
}

// Sends `request` over a new TCP connection and returns what came back up to the read that
// completed the headers. A failed connection or an incomplete send gives "", and a timeout or a
// closed connection gives whatever had arrived.
std::string tcp_exchange(unsigned short port, const std::string& request) {
  int s = connect_from(port, "127.0.0.1");
  if (s < 0) return "";
  const auto deadline = Clock::now() + 10s;
  // One deadline covers connecting, sending and reading together. The remainder is held at zero
  // because poll() takes a negative timeout as no time limit at all.
  auto left = [&] {
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // The socket is non-blocking, so its connection may still be under way; it becomes writable once
  // that is settled.
  pollfd p{s, POLLOUT, 0};
  std::string got;
  if (poll(&p, 1, left()) > 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    p.events = POLLIN;
    // Stopping at the empty line is enough for an answer without a body; waiting for the peer to
    // close would run into the deadline on a connection that stays open.
    while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, left()) > 0) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return got;
}

TEST(DaemonHealthCheckTest, OptionsIsAnswered200OverUdpAndTcp) {
  // Port 0 lets the system pick a free metrics port, which is then read from the daemon's own
  // output.
  DaemonProcess daemon({"--metrics", "127.0.0.1:0"});
  const unsigned short metrics_port = metrics_port_of(daemon);
  ASSERT_NE(metrics_port, 0);

  for (const std::string transport : {"UDP", "TCP"}) {
    SCOPED_TRACE(transport);
    const std::string request = options_request(transport);
    // One datagram is expected instead of the default two, since an OPTIONS gets a single
    // response.
    std::string answer = transport == "UDP" ? udp_exchange(daemon.port(), "127.0.0.1", request, 10000, 1)
                                            : tcp_exchange(daemon.port(), request);
    EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << answer;  // one whole answer, no body
    EXPECT_NE(answer.find("\r\nCSeq: 1 OPTIONS\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(";received=127.0.0.1"), std::string::npos) << answer;
    EXPECT_LE(answer.size(), request.size() + 256);
  }

  // One request went out per transport, so each OPTIONS counter must be exactly 1, and the zero
  // shows that the UDP one was not also counted as a probe.
  const std::vector<std::string> lines = {"kelvaro_options_total{transport=\"udp\"} 1\n",
                                          "kelvaro_options_total{transport=\"tcp\"} 1\n",
                                          "kelvaro_probes_served_total{transport=\"udp\"} 0\n"};
  const std::string page = metrics_page_with(metrics_port, lines);
  for (const std::string& line : lines) EXPECT_NE(page.find(line), std::string::npos) << line << page;
}

}  // namespace
}  // namespace mirror::testing
