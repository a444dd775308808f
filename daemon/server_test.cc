#include "server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base64/base64.h"
#include "invite.h"
#include "recorded_log.h"
#include "mirror_wire/mirror_wire.h"
#include "torture_messages.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Shaped like the probe's request: a UDP reply may be at most three times the
// request, which a much shorter request would not leave room for.
const std::string BODY = testing::sdp_offer("127.0.0.1");
const std::string HEAD = [] {
  testing::Invite invite;
  invite.transport = "TCP";
  invite.body = BODY;
  const std::string whole = testing::plausible_invite(invite);
  return whole.substr(0, whole.size() - BODY.size());
}();

template <typename Socket>
void limit_reads(Socket& s, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Decodes the bodies of the responses in `stream` and joins them.
std::string mirrored(const std::string& stream) {
  return sondar::mirror_wire::mirrored(sondar::mirror_wire::read_answers(stream));
}

using CollectedLog = testing::RecordedLog;

struct ServerFixture : ::testing::Test {
  asio::io_context io;
  CollectedLog log;
  Counters counters;
  std::unique_ptr<Server> server;
  std::thread thread;
  ServerOptions options;

  ServerFixture() {
    options.address = "127.0.0.1";
    options.ports = {0, 0};
    options.idle_timeout = std::chrono::milliseconds(300);
    options.first_byte_timeout = std::chrono::milliseconds(200);
    options.max_connections = 64;
    options.max_connections_per_source = 64;
    options.rate = 0;
  }
  void start() {
    server = std::make_unique<Server>(io, options, log, counters);
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (!server) return;
    asio::post(io, [this] { server->stop(); });
    thread.join();
  }

  tcp::socket connect(asio::io_context& client) {
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    limit_reads(s, 10000);
    return s;
  }

  // Sends `parts` over one TCP connection (pausing between them), ends its
  // side unless told not to, and reads until the daemon closes.
  std::string tcp_exchange(const std::vector<std::string>& parts, int pause_ms = 0, bool half_close = true) {
    asio::io_context client;
    tcp::socket s = connect(client);
    for (const auto& p : parts) {
      std::error_code write_error;  // the daemon may already have given up on us
      asio::write(s, asio::buffer(p), write_error);
      if (write_error) break;
      if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::error_code ec;
    if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got;
    char buf[4096];
    while (size_t n = s.read_some(asio::buffer(buf), ec)) got.append(buf, n);
    EXPECT_EQ(ec, asio::error::eof);  // the daemon closes, it does not let us time out
    return got;
  }
};

TEST_F(ServerFixture, UdpMirrorsInTwoDatagramsAndCountsJunk) {
  start();
  asio::io_context client;
  udp::socket s(client, udp::endpoint(udp::v4(), 0));
  limit_reads(s, 10000);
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
  // One line for the probe, the junk only as counts (in one line, or two if
  // a second ended between the two datagrams).
  EXPECT_EQ(log.wait_for(" mirrored ", 1), 1u);
  for (int i = 0; i < 1000 && log.sum_of("udp bad input ") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.sum_of("udp bad input "), 2u);
  std::lock_guard<std::mutex> lock(log.mutex);
  for (auto& line : log.lines)
    EXPECT_TRUE(line.find(" mirrored ") != std::string::npos ||
                line.find("not served: udp bad input ") != std::string::npos)
        << line;
}

// Every port answers over both transports, and each response names the
// client's address and port as the daemon saw them.
TEST_F(ServerFixture, EveryPortAnswersWithTheObservedSource) {
  start();
  auto ports = server->ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  for (unsigned short port : ports) {
    asio::io_context client;
    udp::socket u(client, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    limit_reads(u, 10000);
    u.send_to(asio::buffer(HEAD + BODY), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    char buf[65536];
    std::string udp_reply(buf, u.receive(asio::buffer(buf)));
    udp_reply.append(buf, u.receive(asio::buffer(buf)));

    tcp::socket t(client);
    t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_reads(t, 10000);
    asio::write(t, asio::buffer(HEAD + BODY));
    std::error_code ec;
    t.shutdown(tcp::socket::shutdown_send, ec);
    std::string tcp_reply;
    while (size_t n = t.read_some(asio::buffer(buf), ec)) tcp_reply.append(buf, n);

    for (auto [reply, transport, client_port] :
         {std::tuple{udp_reply, "udp", u.local_endpoint().port()}, {tcp_reply, "tcp", t.local_endpoint().port()}}) {
      std::string p = std::to_string(client_port);
      std::string via = "Via: SIP/2.0/TCP 127.0.0.1:5060;rport=" + p + ";branch=z9hG4bKabcdefgh;received=127.0.0.1\r\n";
      auto answers = sondar::mirror_wire::read_answers(reply);
      ASSERT_EQ(answers.size(), 2u) << reply;
      for (const auto& answer : answers) {
        EXPECT_NE(answer.header_block.find(via), std::string::npos) << reply;
        EXPECT_EQ(sondar::mirror_wire::source_of(answer.header_block),
                  (sondar::mirror_wire::SeenSource{transport, "127.0.0.1", client_port}));
      }
      EXPECT_EQ(mirrored(reply), HEAD + BODY);
    }
  }
}

TEST_F(ServerFixture, TcpRequestsInPiecesAreAnswered) {
  start();
  std::string whole = HEAD + BODY;
  // Split inside the header end mark and inside the body.
  std::string got = tcp_exchange(
      {whole.substr(0, HEAD.size() - 2), whole.substr(HEAD.size() - 2, 5), whole.substr(HEAD.size() + 3)}, 20);
  EXPECT_EQ(mirrored(got), whole);
}

// One connection carries many requests: pipelined ones are answered in
// order, and the connection stays open for more until the client ends it.
TEST_F(ServerFixture, TcpConnectionsPersist) {
  start();
  auto numbered = [](int i) {
    std::string h = HEAD;
    h.replace(h.find("CSeq: 7 "), 8, "CSeq: " + std::to_string(i) + " ");
    return h + BODY;
  };
  asio::io_context client;
  tcp::socket s = connect(client);
  asio::write(s, asio::buffer(numbered(1) + numbered(2) + numbered(3).substr(0, 40)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::write(s, asio::buffer(numbered(3).substr(40)));
  std::string got;
  char buf[4096];
  std::error_code ec;
  const std::string three = numbered(1) + numbered(2) + numbered(3);
  while (mirrored(got).size() < three.size() && !ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(mirrored(got), three);
  // Still open: a later request on the same connection is answered too.
  asio::write(s, asio::buffer(numbered(4)));
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string rest;
  while (size_t n = s.read_some(asio::buffer(buf), ec)) rest.append(buf, n);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(mirrored(rest), numbered(4));
  EXPECT_EQ(counters.probes_served_tcp, 4u);
}

TEST_F(ServerFixture, TcpBadInputIsRejectedOrClosed) {
  start();
  struct Case {
    std::vector<std::string> parts;
    bool half_close;
    std::string reply_start;  // empty: closed without an answer
  };
  const std::string headers = HEAD.substr(HEAD.find("\r\n") + 2, HEAD.find("Content-Length") - HEAD.find("\r\n") - 2);
  const Case cases[] = {
      {{"OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n"}, true, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\n" + headers + "Content-Length: 5000000\r\n\r\n"}, true, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\n" + headers + "Content-Length: abc\r\n\r\n"}, true, "SIP/2.0 400 "},
      {{"INVITE sip:x SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n"}, true, "SIP/2.0 400 "},  // not plausible
      {{"INVITE sip:x SIP/2.0\r\n" + std::string(70000, 'A')}, true, "SIP/2.0 400 "},
      {{HEAD + BODY + "junk after a good request\r\n\r\n"}, true, "SIP/2.0 100 "},              // answered, then a 400
      {{"INVITE sip:x SIP/2.0\r\n" + headers + "Content-Length: 50\r\n\r\nshort"}, false, ""},  // idle limit
      {{"INVITE sip:x SIP/2.0\r\n" + headers + "Content-Length: 50\r\n\r\nshort"}, true, ""},   // client ended
      {{}, false, ""},                                                                          // first-byte limit
  };
  for (const auto& c : cases) {
    std::string got = tcp_exchange(c.parts, 0, c.half_close);
    if (c.reply_start.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got.rfind(c.reply_start, 0), 0u) << got;
  }
  EXPECT_NE(tcp_exchange({HEAD + BODY + "junk\r\n\r\n"}).find("SIP/2.0 400 "), std::string::npos);
}

// Every valid INVITE comes back byte for byte over both transports; the
// invalid ones get no mirror (a 400 over TCP, with the fault in the log), and
// the daemon serves on.
TEST_F(ServerFixture, GrammarStretchingInvitesOverBothTransports) {
  start();
  asio::io_context client;
  udp::socket u(client, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  limit_reads(u, 3000);
  const udp::endpoint daemon(asio::ip::make_address("127.0.0.1"), server->port());
  auto over_udp = [&](const std::string& request) {
    u.send_to(asio::buffer(request), daemon);
    char buf[65536];
    std::string reply(buf, u.receive(asio::buffer(buf)));
    reply.append(buf, u.receive(asio::buffer(buf)));
    return reply;
  };
  for (const auto& m : torture::valid()) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(mirrored(over_udp(m.text)), m.text);
    EXPECT_EQ(mirrored(tcp_exchange({m.text})), m.text);
  }
  size_t refused = 0;
  for (const auto& m : torture::invalid()) {
    SCOPED_TRACE(m.name);
    u.send_to(asio::buffer(m.text), daemon);
    EXPECT_EQ(tcp_exchange({m.text}).rfind("SIP/2.0 400 Bad Request\r\n", 0), 0u);
    ++refused;
  }
  // A TCP INVITE without Content-Length cannot be framed: refused, and said so.
  std::string unframed = HEAD.substr(0, HEAD.find("Content-Length")) + "\r\n";
  EXPECT_EQ(tcp_exchange({unframed}).rfind("SIP/2.0 400 ", 0), 0u);
  EXPECT_EQ(log.wait_for(" refused: no Content-Length (required over TCP)", 1), 1u);
  EXPECT_EQ(log.wait_for(" refused: malformed Via", 2), 2u);  // no parameters, no host
  // Still serving, and none of the invalid datagrams was answered: the next
  // datagram to arrive is the mirror of this one.
  EXPECT_EQ(mirrored(over_udp(HEAD + BODY)), HEAD + BODY);
  EXPECT_EQ(counters.bad_input_udp.load(), refused);
  EXPECT_EQ(counters.bad_input_tcp.load(), refused + 1);
}

// With a body limit raised to take large bodies, the bytes held over all
// connections stay under the cap: the largest holders are closed, and a small
// request arriving meanwhile is still served.
TEST_F(ServerFixture, HeldBytesStayUnderTheCap) {
  options.max_body = 65536;
  options.max_buffered = 256 * 1024;  // room for one request of the largest size and its answer
  options.idle_timeout = options.first_byte_timeout = std::chrono::seconds(30);
  start();
  asio::io_context client;
  std::string head = HEAD.substr(0, HEAD.find("Content-Length: ")) + "Content-Length: 65000\r\n\r\n";
  std::vector<tcp::socket> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(connect(client));
    asio::write(holders.back(), asio::buffer(head + std::string(40000 + 1000 * i, 'x')));
  }
  // Some holders are closed (as many as were counted), the rest still held.
  int closed = 0, open = 0;
  for (int i = 0; i < 1000; ++i) {
    closed = open = 0;
    for (auto& h : holders) {
      std::error_code ec;
      char byte;
      h.non_blocking(true);
      h.read_some(asio::buffer(&byte, 1), ec);
      closed += ec == asio::error::eof || ec == asio::error::connection_reset;
      open += ec == asio::error::would_block;
    }
    if (closed >= 2 && closed == static_cast<int>(counters.refused_buffered.load())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(closed, 2);
  EXPECT_EQ(closed, static_cast<int>(counters.refused_buffered.load()));
  EXPECT_EQ(closed + open, 8);
  EXPECT_GE(open, 1);
  EXPECT_EQ(tcp_exchange({HEAD + BODY}).find("SIP/2.0 100 "), 0u);
}

// A source holds at most its share of connections: past it, newcomers are
// closed at once, and a slot freed by a closed connection is taken again.
TEST_F(ServerFixture, ConnectionsPerSourceNeverPassTheCap) {
  options.max_connections_per_source = 8;
  options.threads = 2;  // the share holds over every event loop
  options.idle_timeout = options.first_byte_timeout = std::chrono::seconds(30);
  start();
  asio::io_context client;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 12; ++i) sockets.push_back(connect(client));
  // Wait until the daemon has decided on all of them: the refused are
  // closed, the held answer a request.
  auto answered = [](tcp::socket& s) {
    asio::write(s, asio::buffer(HEAD + BODY));
    std::string got;
    char buf[4096];
    std::error_code ec;
    while (mirrored(got) != HEAD + BODY && !ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return !ec;
  };
  int held = 0, refused = 0;
  for (auto& s : sockets) {
    std::error_code ec;
    asio::write(s, asio::buffer(HEAD + BODY), ec);
    std::string got;
    char buf[4096];
    while (!ec && mirrored(got) != HEAD + BODY) got.append(buf, s.read_some(asio::buffer(buf), ec));
    held += !ec;
    refused += ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  }
  EXPECT_EQ(held, 8);
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(counters.refused_per_source, 4u);
  // One held connection goes: its slot takes a newcomer, and no more.
  for (auto& s : sockets) {
    std::error_code ec;
    char byte;
    s.non_blocking(true);
    if (s.read_some(asio::buffer(&byte, 1), ec), ec == asio::error::would_block) {
      s.non_blocking(false);
      s.close();
      break;
    }
  }
  for (int i = 0; i < 1000 && counters.tcp_connections != 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tcp::socket again = connect(client);
  EXPECT_TRUE(answered(again));
  tcp::socket over = connect(client);
  EXPECT_FALSE(answered(over));
}

TEST_F(ServerFixture, TricklingClientIsCutOffAtIdleLimit) {
  start();
  std::vector<std::string> bytes;
  for (char c : HEAD) bytes.push_back(std::string(1, c));
  std::string got = tcp_exchange(bytes, 5, false);
  EXPECT_EQ(got, "");
  EXPECT_GE(counters.timed_out_tcp, 1u);
}

TEST_F(ServerFixture, ManyClientsAtOnce) {
  options.threads = 2;  // two event loops share the ports; every client is served by one of them
  start();
  // Open all connections first so the daemon holds them concurrently.
  asio::io_context client;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 40; ++i) sockets.push_back(connect(client));
  for (auto& s : sockets) asio::write(s, asio::buffer(HEAD + BODY));
  for (auto& s : sockets) {
    std::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got;
    char buf[4096];
    while (size_t n = s.read_some(asio::buffer(buf), ec)) got.append(buf, n);
    EXPECT_EQ(mirrored(got), HEAD + BODY);
  }
  for (int i = 0; i < 40; ++i) {
    udp::socket u(client, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    limit_reads(u, 10000);
    u.send_to(asio::buffer(HEAD + BODY), udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    char buf[65536];
    std::string reply(buf, u.receive(asio::buffer(buf)));
    reply.append(buf, u.receive(asio::buffer(buf)));
    EXPECT_EQ(mirrored(reply), HEAD + BODY);
  }
  EXPECT_EQ(counters.probes_served_tcp + counters.probes_served_udp, 80u);
}

// The watchdog's view: a loop that stops turning shows as not alive, and
// alive again once it turns.
TEST_F(ServerFixture, StuckLoopIsNotAlive) {
  options.threads = 2;
  start();
  server->start_heartbeats(std::chrono::milliseconds(10));
  auto wait_for = [&](bool alive) {
    for (int i = 0; i < 2000 && server->loops_alive(std::chrono::milliseconds(500)) != alive; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server->loops_alive(std::chrono::milliseconds(500)) == alive;
  };
  EXPECT_TRUE(wait_for(true));
  std::promise<void> release;
  asio::post(io, [done = release.get_future()] { done.wait(); });
  EXPECT_TRUE(wait_for(false));
  release.set_value();
  EXPECT_TRUE(wait_for(true));
}

}  // namespace
}  // namespace mirror
