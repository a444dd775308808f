#include "metrics_http.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "metrics_text.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using namespace std::string_literals;

TEST(ParseHttpRequestHead, Table) {
  const size_t max = 64;
  struct Case {
    std::string data;
    HttpRequestHead::Kind kind;
    std::string method, target;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", HttpRequestHead::complete, "GET", "/metrics"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", HttpRequestHead::complete, "GET", "/metrics?name[]=x"},
      {"HEAD / HTTP/1.0\r\n\r\nextra bytes after the head", HttpRequestHead::complete, "HEAD", "/"},
      {"", HttpRequestHead::need_more, "", ""},
      {"GE", HttpRequestHead::need_more, "", ""},
      {"GET /metr", HttpRequestHead::need_more, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HttpRequestHead::need_more, "", ""},
      // Junk is refused as soon as it shows, not after the deadline.
      {"get", HttpRequestHead::bad, "", ""},
      {"\x16\x03\x01\x02\x00", HttpRequestHead::bad, "", ""},  // a TLS hello
      {"INVITE sip:x SIP/2.0\r\n\r\n", HttpRequestHead::bad, "", ""},
      {"GET metrics HTTP/1.1\r\n\r\n", HttpRequestHead::bad, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", HttpRequestHead::bad, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", HttpRequestHead::bad, "", ""},
      {"GET /metrics\r\n\r\n", HttpRequestHead::bad, "", ""},
      {"GET /metrics HTTP/1.1\r\nX: a\0b\r\n\r\n"s, HttpRequestHead::bad, "", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(60, 'a'), HttpRequestHead::bad, "", ""},  // over max, no end yet
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(30, 'a') + "\r\n" + std::string(30, 'b') + "\r\n\r\n",
       HttpRequestHead::bad, "", ""},
  };
  for (const auto& c : cases) {
    HttpRequestHead head = parse_http_request_head(c.data, max);
    EXPECT_EQ(head.kind, c.kind) << c.data;
    EXPECT_EQ(head.method, c.method) << c.data;
    EXPECT_EQ(head.target, c.target) << c.data;
  }
}

TEST(HttpResponseFor, StatusByMethodAndPath) {
  int renders = 0;
  auto render = [&] {
    ++renders;
    return std::string("kelvaro_x 1\n");
  };
  struct Case {
    HttpRequestHead head;
    std::string status_line;
    bool with_metrics;
  } cases[] = {
      {{HttpRequestHead::complete, "GET", "/metrics"}, "HTTP/1.0 200 OK", true},
      {{HttpRequestHead::complete, "GET", "/metrics?x=1"}, "HTTP/1.0 200 OK", true},
      {{HttpRequestHead::complete, "GET", "/"}, "HTTP/1.0 404 Not Found", false},
      {{HttpRequestHead::complete, "GET", "/metrics/"}, "HTTP/1.0 404 Not Found", false},
      {{HttpRequestHead::complete, "POST", "/metrics"}, "HTTP/1.0 405 Method Not Allowed", false},
      {{HttpRequestHead::bad, "", ""}, "HTTP/1.0 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    renders = 0;
    std::string r = http_response_for(c.head, render);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status_line) << c.head.method << " " << c.head.target;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(renders, c.with_metrics ? 1 : 0) << c.head.target;
    // Content-Length always matches what follows the head.
    size_t end = r.find("\r\n\r\n");
    size_t cl = r.find("Content-Length: ");
    ASSERT_NE(end, std::string::npos);
    ASSERT_LT(cl, end);
    EXPECT_EQ(std::stoul(r.substr(cl + 16)), r.size() - end - 4) << r;
  }
  std::string ok = http_response_for({HttpRequestHead::complete, "GET", "/metrics"}, render);
  EXPECT_NE(ok.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\nkelvaro_x 1\n"));
  std::string head_only = http_response_for({HttpRequestHead::complete, "HEAD", "/metrics"}, render);
  EXPECT_TRUE(head_only.ends_with("Content-Length: 12\r\nConnection: close\r\n\r\n")) << head_only;
}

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
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:9x", "", 0},
      {"::1:9100", "", 0},
      {"[127.0.0.1]:9100", "", 0},
      {"localhost:9100", "", 0},
      {":9100", "", 0},
      {"127.0.0.1:-1", "", 0},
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

TEST(RenderMetrics, PrometheusTextWithTheAgreedNames) {
  MetricsSnapshot s;
  s.probes_served_udp = 1;
  s.probes_served_tcp = 2;
  s.bad_input_udp = 3;
  s.bad_input_tcp = 4;
  s.rate_limited = 5;
  s.refused_connections = 6;
  s.refused_per_source = 7;
  s.refused_buffered = 8;
  s.refused_fd = 9;
  s.log_lines_dropped = 10;
  s.tcp_connections = 11;
  s.probes_served_udp = 18446744073709551615ull;  // counters never wrap into negatives or exponents
  EXPECT_EQ(render_metrics(s),
            "# HELP kelvaro_probes_served_total SIP INVITE probes mirrored.\n"
            "# TYPE kelvaro_probes_served_total counter\n"
            "kelvaro_probes_served_total{transport=\"udp\"} 18446744073709551615\n"
            "kelvaro_probes_served_total{transport=\"tcp\"} 2\n"
            "# HELP kelvaro_bad_input_total Requests ignored or refused as not a plausible INVITE.\n"
            "# TYPE kelvaro_bad_input_total counter\n"
            "kelvaro_bad_input_total{transport=\"udp\"} 3\n"
            "kelvaro_bad_input_total{transport=\"tcp\"} 4\n"
            "# HELP kelvaro_rate_limited_total Requests dropped by the per-source rate limit.\n"
            "# TYPE kelvaro_rate_limited_total counter\n"
            "kelvaro_rate_limited_total 5\n"
            "# HELP kelvaro_refused_total TCP connections refused or closed early, by reason.\n"
            "# TYPE kelvaro_refused_total counter\n"
            "kelvaro_refused_total{reason=\"connections\"} 6\n"
            "kelvaro_refused_total{reason=\"per_source\"} 7\n"
            "kelvaro_refused_total{reason=\"buffered\"} 8\n"
            "kelvaro_refused_total{reason=\"fd\"} 9\n"
            "# HELP kelvaro_log_lines_dropped_total Log lines dropped because the log sink was stuck.\n"
            "# TYPE kelvaro_log_lines_dropped_total counter\n"
            "kelvaro_log_lines_dropped_total 10\n"
            "# HELP kelvaro_tcp_connections Open TCP connections.\n"
            "# TYPE kelvaro_tcp_connections gauge\n"
            "kelvaro_tcp_connections 11\n");
}

// A MetricsServer on loopback with its io_context on a thread of its own.
struct MetricsServerFixture : ::testing::Test {
  asio::io_context io;
  std::atomic<int> renders{0};
  std::atomic<bool> rendered_off_loop{false};
  std::unique_ptr<MetricsServer> server;
  std::thread thread;
  std::thread::id loop_thread;

  void start(MetricsServerLimits limits = {}, std::chrono::milliseconds deadline = std::chrono::milliseconds(300)) {
    limits.read_deadline = deadline;
    server = std::make_unique<MetricsServer>(
        io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        [this] {
          if (std::this_thread::get_id() != loop_thread) rendered_off_loop = true;
          return "kelvaro_probes_served_total{transport=\"udp\"} " + std::to_string(++renders) + "\n";
        },
        limits);
    thread = std::thread([this] {
      loop_thread = std::this_thread::get_id();
      io.run();
    });
  }

  void TearDown() override {
    if (server) asio::post(io, [this] { server->stop(); });
    if (thread.joinable()) thread.join();  // run() returns once nothing is pending
    EXPECT_FALSE(rendered_off_loop);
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

  asio::io_context client_io;
};

TEST_F(MetricsServerFixture, AnswersEachRequestAndCloses) {
  start();
  std::string first = exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2\r\n\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nkelvaro_probes_served_total{transport=\"udp\"} 1\n")) << first;
  // Rendered afresh for every scrape.
  EXPECT_TRUE(exchange("GET /metrics HTTP/1.0\r\n\r\n").ends_with("} 2\n"));
  EXPECT_TRUE(exchange("GET /index.html HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 404 "));
  EXPECT_TRUE(exchange("\x16\x03\x01\x00\xa5\x01\x00\x00").starts_with("HTTP/1.0 400 "));
  EXPECT_TRUE(
      exchange("GET /metrics HTTP/1.0\r\nX: " + std::string(5000, 'a') + "\r\n\r\n").starts_with("HTTP/1.0 400 "));
  EXPECT_EQ(renders, 2);
}

TEST_F(MetricsServerFixture, ReadsARequestThatArrivesInPieces) {
  start();
  tcp::socket s = connect();
  for (char c : std::string("GET /metrics HTTP/1.0\r\n\r\n")) {
    asio::write(s, asio::buffer(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(read_all(s).starts_with("HTTP/1.0 200 OK\r\n"));
}

TEST_F(MetricsServerFixture, ClosesSilentAndUnfinishedClientsAtTheDeadline) {
  start();
  tcp::socket silent = connect();
  tcp::socket unfinished = connect();
  asio::write(unfinished, asio::buffer(std::string("GET /metrics HTTP/1.0\r\n")));
  EXPECT_EQ(read_all(silent), "");
  EXPECT_EQ(read_all(unfinished), "");
  EXPECT_EQ(renders, 0);
}

TEST_F(MetricsServerFixture, ClosesConnectionsBeyondTheCapAndServesAgainOnceTheyGo) {
  MetricsServerLimits limits;
  limits.max_connections = 2;
  start(limits, std::chrono::seconds(5));  // a and b must outlive the third connection
  // The kernel's accept queue is first in, first out: a and b take the two places.
  tcp::socket a = connect(), b = connect();
  tcp::socket extra = connect();
  asio::write(extra, asio::buffer(std::string("GET /metrics HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(read_all(extra), "");
  a.close();
  b.close();
  // The server frees the places once it has seen a and b go.
  std::string answer;
  for (int i = 0; i < 100 && !answer.starts_with("HTTP/1.0 200 OK\r\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = exchange("GET /metrics HTTP/1.0\r\n\r\n");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
}

TEST_F(MetricsServerFixture, StopClosesOpenConnectionsAndTheListener) {
  MetricsServerLimits limits;
  start(limits);
  tcp::socket open = connect();
  auto endpoint = server->local_endpoint();
  asio::post(io, [this] { server->stop(); });
  EXPECT_EQ(read_all(open), "");
  tcp::socket late(client_io);
  std::error_code ec;
  late.connect(endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(MetricsServer, BindFailureThrows) {
  asio::io_context io;
  MetricsServer first(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), [] { return std::string(); });
  EXPECT_THROW(MetricsServer(io, first.local_endpoint(), [] { return std::string(); }), std::system_error);
}

}  // namespace
}  // namespace mirror
