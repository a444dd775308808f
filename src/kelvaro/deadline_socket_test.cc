#include "deadline_socket.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// A connected loopback pair: `socket` under test, `peer` driven by the test.
struct TcpPair : ::testing::Test {
  DeadlineSocket socket;
  asio::io_context peer_context;
  tcp::socket peer{peer_context};

  void SetUp() override {
    tcp::acceptor acceptor(peer_context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.connect_tcp(tcp::endpoint(asio::ip::address_v4::loopback(), 0), {acceptor.local_endpoint()},
                       Clock::now() + 2s);
    acceptor.accept(peer);
  }
  void write(const std::string& data) { asio::write(peer, asio::buffer(data)); }
};

// Each read waits only until its deadline and reports the time-limit text;
// the wait really is the socket's own (no data ever comes).
TEST_F(TcpPair, ReadsEndAtTheirDeadline) {
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    auto start = Clock::now();
    try {
      if (kind == 0)
        socket.read_until("\r\n", start + 100ms, 1024);
      else
        socket.read_bytes(10, start + 100ms);
      FAIL() << "no time-limit error";
    } catch (const StepError& e) {
      EXPECT_EQ(e.kind, StepError::Expired);
      EXPECT_EQ(e.text, EXPIRED_TEXT);
    }
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 4s);
  }
  // Bytes that arrive after an expired read are still read in order.
  write("late\r\n");
  EXPECT_EQ(socket.read_until("\r\n", Clock::now() + 2s, 1024), "late\r\n");
}

// A peer that closes mid-line: the partial line comes back, and every later
// read fails at once with the end-of-stream text instead of waiting.
TEST_F(TcpPair, EndOfStreamIsRememberedMidLine) {
  write("SIP/2.0 100 Trying\r\nServer: Kelv");
  peer.close();
  auto deadline = Clock::now() + 3s;
  EXPECT_EQ(socket.read_until("\r\n", deadline, 1024), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(socket.read_until("\r\n\r\n", deadline, 1024), "Server: Kelv");
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 1)
        socket.read_bytes(5, deadline);
      else
        socket.read_until("\r\n", deadline, 1024);
      FAIL() << "read after the end of stream";
    } catch (const StepError& e) {
      EXPECT_EQ(e.kind, StepError::Other);
      EXPECT_EQ(e.text, EOF_TEXT);
    }
  }
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(socket.read_bytes(0, deadline), "");
}

TEST_F(TcpPair, ShortBodyAndOversizedHeader) {
  write("0123456789abcdef");
  auto deadline = Clock::now() + 2s;
  EXPECT_EQ(socket.read_bytes(4, deadline), "0123");
  try {
    socket.read_until("\r\n", deadline, 8);
    FAIL() << "oversized line accepted";
  } catch (const StepError& e) {
    EXPECT_EQ(e.kind, StepError::Other);
  }
  peer.close();
  EXPECT_EQ(socket.read_bytes(100, deadline), "456789abcdef");  // fewer when the stream ends
}

TEST(DeadlineSocketUdp, DatagramsJoinIntoOneStream) {
  asio::io_context context;
  udp::socket peer(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  DeadlineSocket socket;
  socket.open_udp(udp::endpoint(asio::ip::address_v4::loopback(), 0), peer.local_endpoint());
  EXPECT_NE(socket.local_port(), 0);
  socket.send("ping", Clock::now() + 1s);
  char buf[16];
  udp::endpoint from;
  ASSERT_EQ(peer.receive_from(asio::buffer(buf), from), 4u);
  peer.send_to(asio::buffer(std::string("ab\r")), from);
  peer.send_to(asio::buffer(std::string("\ncd")), from);
  auto deadline = Clock::now() + 2s;
  EXPECT_EQ(socket.read_until("\r\n", deadline, 1024), "ab\r\n");
  EXPECT_EQ(socket.read_bytes(2, deadline), "cd");
  EXPECT_THROW(socket.read_bytes(1, Clock::now() + 50ms), StepError);
}

// The datagram goes again after each gap while the answer is awaited, the
// same bytes each time, and no more once the gaps are used up.
TEST(DeadlineSocketUdp, ResendsUntilAnswered) {
  asio::io_context context;
  udp::socket peer(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval limit{10, 0};  // a peer that never gets its datagrams ends the test, not hangs it
  setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  DeadlineSocket socket;
  socket.open_udp(udp::endpoint(asio::ip::address_v4::loopback(), 0), peer.local_endpoint());
  socket.resend_after({20ms, 40ms});
  std::vector<std::string> got;
  std::thread server([&] {
    char buf[16];
    udp::endpoint from;
    std::error_code ec;
    for (int i = 0; i < 3 && !ec; ++i) {
      size_t n = peer.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) got.emplace_back(buf, n);
    }
    if (!ec) peer.send_to(asio::buffer(std::string("answer")), from);
  });
  socket.send("ping", Clock::now() + 1s);
  EXPECT_EQ(socket.sends(), 1u);
  EXPECT_EQ(socket.read_bytes(6, Clock::now() + 10s), "answer");
  server.join();
  EXPECT_EQ(got, (std::vector<std::string>{"ping", "ping", "ping"}));
  EXPECT_EQ(socket.sends(), 3u);
}

TEST(DeadlineSocketTcp, RefusedConnectAndUnopenedSocket) {
  // A port that was just free: the connect is refused, not timed out.
  asio::io_context context;
  tcp::endpoint closed;
  {
    tcp::acceptor a(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint();
  }
  DeadlineSocket socket;
  try {
    socket.connect_tcp(tcp::endpoint(asio::ip::address_v4::loopback(), 0), {closed}, Clock::now() + 2s);
    FAIL() << "connect to a closed port succeeded";
  } catch (const StepError& e) {
    EXPECT_EQ(e.kind, StepError::Refused);  // the report's connect_refused comes from here
  }
  DeadlineSocket unopened;
  EXPECT_THROW(unopened.read_bytes(1, Clock::now() + 1s), StepError);
  EXPECT_THROW(unopened.send("x", Clock::now() + 1s), StepError);
}

}  // namespace
}  // namespace kelvaro
