#include "server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

const std::string BODY = "v=0\r\ns=-\r\n";
const std::string HEAD =
    "INVITE sip:kelvaro-daemon@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;rport;branch=z9hG4bKx\r\n"
    "CSeq: 1 INVITE\r\nContent-Length: " + std::to_string(BODY.size()) + "\r\n\r\n";

template <typename Socket>
void limit_reads(Socket& s, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Decodes the bodies of the responses in `stream` and joins them.
std::string mirrored(const std::string& stream) {
  std::string out;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string head = stream.substr(pos, end - pos);
    size_t cl = head.find("Content-Length: ");
    size_t n = std::stoul(head.substr(cl + 16));
    out += kelvaro::base64_decode(stream.substr(end + 4, n));
    pos = end + 4 + n;
  }
  return out;
}

struct ServerFixture : ::testing::Test {
  asio::io_context io;
  std::vector<std::string> log;
  std::mutex log_mutex;
  std::unique_ptr<Server> server;
  std::thread thread;

  void SetUp() override {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.ports = {0, 0};
    options.idle_timeout = std::chrono::milliseconds(300);
    options.max_connections = 64;
    server = std::make_unique<Server>(io, options, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(line);
    });
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    asio::post(io, [this] { server->stop(); });
    thread.join();
  }

  // Sends `parts` over one TCP connection (pausing between them) and reads to the end.
  std::string tcp_exchange(const std::vector<std::string>& parts, int pause_ms = 0) {
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    limit_reads(s, 3000);
    for (const auto& p : parts) {
      std::error_code write_error;  // the daemon may already have given up on us
      asio::write(s, asio::buffer(p), write_error);
      if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::string got;
    std::error_code ec;
    char buf[4096];
    while (size_t n = s.read_some(asio::buffer(buf), ec)) got.append(buf, n);
    EXPECT_EQ(ec, asio::error::eof);  // the daemon closes, it does not let us time out
    return got;
  }

  size_t log_lines() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log.size();
  }
};

TEST_F(ServerFixture, UdpMirrorsInTwoDatagramsAndIgnoresJunk) {
  asio::io_context client;
  udp::socket s(client, udp::endpoint(udp::v4(), 0));
  limit_reads(s, 3000);
  udp::endpoint daemon(asio::ip::make_address("127.0.0.1"), server->port());
  s.send_to(asio::buffer(std::string("\x01\x02junk without header end")), daemon);
  s.send_to(asio::buffer(std::string("OPTIONS sip:x SIP/2.0\r\n\r\n")), daemon);
  s.send_to(asio::buffer(HEAD + BODY), daemon);
  char buf[65536];
  std::string first(buf, s.receive(asio::buffer(buf)));
  std::string second(buf, s.receive(asio::buffer(buf)));
  EXPECT_EQ(first.rfind("SIP/2.0 100 ", 0), 0u);
  EXPECT_EQ(second.rfind("SIP/2.0 500 ", 0), 0u);
  EXPECT_EQ(mirrored(first + second), HEAD + BODY);
  for (int i = 0; i < 200 && log_lines() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log_lines(), 3u);
}

// Every port answers over both transports, and each response names the
// client's address and port as the daemon saw them.
TEST_F(ServerFixture, EveryPortAnswersWithTheObservedSource) {
  auto ports = server->ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  for (unsigned short port : ports) {
    asio::io_context client;
    udp::socket u(client, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    limit_reads(u, 3000);
    u.send_to(asio::buffer(HEAD + BODY), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    char buf[65536];
    std::string udp_reply(buf, u.receive(asio::buffer(buf)));
    udp_reply.append(buf, u.receive(asio::buffer(buf)));

    tcp::socket t(client);
    t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_reads(t, 3000);
    asio::write(t, asio::buffer(HEAD + BODY));
    std::string tcp_reply;
    std::error_code ec;
    while (size_t n = t.read_some(asio::buffer(buf), ec)) tcp_reply.append(buf, n);

    for (auto [reply, transport, client_port] :
         {std::tuple{udp_reply, "udp", u.local_endpoint().port()}, {tcp_reply, "tcp", t.local_endpoint().port()}}) {
      std::string p = std::to_string(client_port);
      std::string via = "Via: SIP/2.0/TCP 127.0.0.1:5060;rport=" + p + ";branch=z9hG4bKx;received=127.0.0.1\r\n";
      std::string source = "X-Kelvaro-Source: " + kelvaro::base64_encode(std::string(transport) + " 127.0.0.1 " + p);
      for (size_t at : {size_t{0}, reply.find("SIP/2.0 500")}) {
        std::string response = reply.substr(at, reply.find("\r\n\r\n", at) - at);
        EXPECT_NE(response.find(via), std::string::npos) << response;
        EXPECT_NE(response.find(source), std::string::npos) << response;
      }
      EXPECT_EQ(mirrored(reply), HEAD + BODY);
    }
  }
}

TEST_F(ServerFixture, TcpRequestsInPiecesAreAnswered) {
  std::string whole = HEAD + BODY;
  // Split inside the header end mark and inside the body.
  std::string got = tcp_exchange({whole.substr(0, HEAD.size() - 2), whole.substr(HEAD.size() - 2, 5),
                                  whole.substr(HEAD.size() + 3)},
                                 20);
  EXPECT_EQ(mirrored(got), whole);
}

TEST_F(ServerFixture, TcpBadInputIsRejectedOrClosed) {
  struct Case {
    std::vector<std::string> parts;
    std::string reply_start;  // empty: closed without an answer
  };
  const Case cases[] = {
      {{"OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n"}, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\nContent-Length: 5000000\r\n\r\n"}, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\nContent-Length: abc\r\n\r\n"}, "SIP/2.0 400 "},
      {{std::string(70000, 'A')}, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\nContent-Length: 50\r\n\r\nshort"}, ""},  // idle limit ends it
      {{}, ""},                                                            // sends nothing at all
  };
  for (const auto& c : cases) {
    std::string got = tcp_exchange(c.parts);
    if (c.reply_start.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got.rfind(c.reply_start, 0), 0u) << got;
  }
}

TEST_F(ServerFixture, TricklingClientIsCutOffAtIdleLimit) {
  std::vector<std::string> bytes;
  for (char c : std::string("INVITE sip:x SIP/2.0\r\nVia: trickle\r\n")) bytes.push_back(std::string(1, c));
  std::string got = tcp_exchange(bytes, 30);
  EXPECT_EQ(got, "");
}

TEST_F(ServerFixture, ManyClientsAtOnce) {
  // Open all connections first so the daemon holds them concurrently.
  asio::io_context client;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 40; ++i) {
    sockets.emplace_back(client);
    sockets.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    limit_reads(sockets.back(), 3000);
  }
  for (auto& s : sockets) asio::write(s, asio::buffer(HEAD + BODY));
  for (auto& s : sockets) {
    std::string got;
    std::error_code ec;
    char buf[4096];
    while (size_t n = s.read_some(asio::buffer(buf), ec)) got.append(buf, n);
    EXPECT_EQ(mirrored(got), HEAD + BODY);
  }
}

}  // namespace
}  // namespace mirror
