#include "metrics_http.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

namespace mirror {
namespace {

using asio::ip::tcp;

TEST(ParseMetricsEndpoint, Table) {
  struct Case {
    std::string text;
    std::string address;  // empty: refused
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:9100", "::1", 9100},
      {"[::]:65535", "::", 65535},
      {"127.0.0.1:009100", "127.0.0.1", 9100},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:99999999999999999999", "", 0},
      {"127.0.0.1:9x", "", 0},
      {"::1:9100", "", 0},
      {"[127.0.0.1]:9100", "", 0},
      {"localhost:9100", "", 0},
      {":9100", "::", 9100},
      {":", "", 0},
      {":x", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:+1", "", 0},
  };
  for (const auto& c : cases) {
    auto e = parse_metrics_endpoint(c.text);
    if (c.address.empty()) {
      EXPECT_FALSE(e.has_value()) << c.text;
    } else {
      ASSERT_TRUE(e.has_value()) << c.text;
      EXPECT_EQ(e->address().to_string(), c.address) << c.text;
      EXPECT_EQ(e->port(), c.port) << c.text;
    }
  }
}

// A MetricsServer on loopback, and blocking clients with a read deadline.
struct MetricsServerFixture : ::testing::Test {
  std::atomic<int> renders{0};
  std::unique_ptr<MetricsServer> server;
  asio::io_context client_io;

  void start(MetricsServerLimits limits = {}) {
    server = std::make_unique<MetricsServer>(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        [this] { return "kelvaro_probes_served_total{transport=\"udp\"} " + std::to_string(++renders) + "\n"; },
        limits);
  }

  tcp::socket connect() {
    tcp::socket s(client_io);
    s.connect(server->local_endpoint());
    timeval tv{5, 0};  // a broken server fails the test instead of hanging it
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  // Everything the server sends until it closes; "TIMEOUT" if it never does.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      std::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
      if (ec) return out + "TIMEOUT";
    }
  }

  std::string exchange(const std::string& request) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(request));
    return read_all(s);
  }
};

TEST_F(MetricsServerFixture, AnswersByMethodAndPathThenCloses) {
  start();
  std::string first = exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2\r\n\r\n");
  // The library answers in HTTP/1.1 whatever the request's version.
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\nkelvaro_probes_served_total{transport=\"udp\"} 1\n")) << first;
  // Rendered afresh for every scrape; a query string does not change the page.
  EXPECT_TRUE(exchange("GET /metrics?name[]=x HTTP/1.0\r\n\r\n").ends_with("} 2\n"));
  std::string head = exchange("HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(renders, 3);

  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "404"},
      {"GET /metrics/ HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "405"},
      {"DELETE /metrics HTTP/1.0\r\n\r\n", "405"},
      {"GET /metrics HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    std::string r = exchange(c.request);
    EXPECT_EQ(r.substr(0, 13), "HTTP/1.1 " + c.status + " ") << c.request.substr(0, 40) << "\n" << r;
  }
  // Junk such as a TLS hello is closed on, unanswered or with a 400.
  std::string junk = exchange("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n");
  EXPECT_TRUE(junk.empty() || junk.starts_with("HTTP/1.1 400 ")) << junk;
  EXPECT_EQ(renders, 3);
}

TEST_F(MetricsServerFixture, ClosesSilentAndUnfinishedClientsAfterTheTimeout) {
  MetricsServerLimits limits;
  limits.timeout = std::chrono::seconds(1);
  start(limits);
  tcp::socket silent = connect();
  tcp::socket unfinished = connect();
  asio::write(unfinished, asio::buffer(std::string("GET /metrics HTTP/1.0\r\n")));
  EXPECT_EQ(read_all(silent), "");
  EXPECT_EQ(read_all(unfinished), "");
  EXPECT_EQ(renders, 0);
}

TEST_F(MetricsServerFixture, ClosesConnectionsBeyondTheCapsAndServesAgainOnceTheyGo) {
  MetricsServerLimits limits;
  limits.max_connections = 3;
  limits.max_per_address = 2;
  limits.timeout = std::chrono::seconds(30);  // the held ones must outlive the checks
  start(limits);
  auto connect_from = [&](const char* address) {
    tcp::socket s(client_io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(address), 0));
    s.connect(server->local_endpoint());
    timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  };
  const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
  // The kernel's accept queue is first in, first out: a and b take their
  // address's two places, c the last of three.
  tcp::socket a = connect_from("127.0.0.1"), b = connect_from("127.0.0.1");
  tcp::socket over_per_address = connect_from("127.0.0.1");
  tcp::socket c = connect_from("127.0.0.2");
  asio::write(over_per_address, asio::buffer(get));
  EXPECT_EQ(read_all(over_per_address), "");
  EXPECT_EQ(renders, 0);
  // Over the cap, the oldest of those still to finish a request gives way.
  tcp::socket over_all = connect_from("127.0.0.3");
  asio::write(over_all, asio::buffer(get));
  EXPECT_TRUE(read_all(over_all).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(read_all(a), "");
  a.close();
  b.close();
  c.close();
  // The server frees the places once it has seen them go.
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answer.starts_with("HTTP/1.1 200 OK\r\n") && std::chrono::steady_clock::now() < deadline) {
    tcp::socket s = connect_from("127.0.0.3");
    asio::write(s, asio::buffer(get));
    answer = read_all(s);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// Sixteen clients from four addresses send requests that never end, a byte
// at a time, and come back as soon as they are closed: a scrape is still
// answered, and they are closed though they never fall silent.
TEST_F(MetricsServerFixture, TricklingClientsCannotKeepAScrapeOut) {
  MetricsServerLimits limits;
  limits.timeout = std::chrono::seconds(60);  // only the request deadline ends a trickle
  limits.request_deadline = std::chrono::milliseconds(1000);
  start(limits);
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0}, started{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 16; ++i)
    tricklers.emplace_back([&, i] {
      const std::string address = "127.0.0." + std::to_string(2 + i / 4);
      const std::string endless = "GET /metrics HTTP/1.0\r\nX-Slow: " + std::string(4000, 'a');
      asio::io_context io;
      while (!stop) {
        tcp::socket s(io);
        std::error_code ec;
        s.open(tcp::v4(), ec);
        s.bind(tcp::endpoint(asio::ip::make_address(address), 0), ec);
        s.connect(server->local_endpoint(), ec);
        if (ec) continue;
        ++started;
        for (char byte : endless) {
          if (stop || asio::write(s, asio::buffer(&byte, 1), ec) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ec) ++cut;  // closed by the server before the request could end
      }
    });
  while (started < 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string answer = exchange("GET /metrics HTTP/1.0\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cut < 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : tricklers) t.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_GE(cut, 16);
}

TEST_F(MetricsServerFixture, StopClosesOpenConnectionsAndTheListener) {
  start();
  tcp::socket open = connect();
  auto endpoint = server->local_endpoint();
  server->stop();
  EXPECT_EQ(read_all(open), "");
  tcp::socket late(client_io);
  std::error_code ec;
  late.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(MetricsServer, BindFailureThrowsWithItsCause) {
  MetricsServer first(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), [] { return std::string(); });
  try {
    MetricsServer second(first.local_endpoint(), [] { return std::string(); });
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
}

}  // namespace
}  // namespace mirror
