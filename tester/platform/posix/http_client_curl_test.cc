/*
 * Runs CurlHttpClient against local servers and checks the request it sends, the body and result
 * it returns, and the exact order of its notifications. Recorder turns the notifications into
 * short texts, and Cases pairs scripted responses with the texts expected. Separate tests cover
 * request headers, a refused connection, cookies, a throwing handler and a large file served by
 * nginx.
 */
#include "http_client_curl.h"

#include <fstream>

#include <gtest/gtest.h>

#include "form_layout.h"
#include "test_http_server.h"

namespace sondar::posix {
namespace {

using std::string;
using std::vector;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

// A client whose notifications are written down as "begin N", "work N", "end".
struct Recorder {
  // The handlers capture this, so the recorder must not be moved and must outlive every download
  // that can call them.
  explicit Recorder(platform::HttpClient& client) {
    client.SetOnWorkBegin([this](platform::WorkMode m, std::int64_t max) {
      events.push_back("begin " + std::to_string(max));
      modes_ok &= m == platform::WorkMode::kRead;
    });
    client.SetOnWork([this](platform::WorkMode m, std::int64_t count) {
      events.push_back("work " + std::to_string(count));
      modes_ok &= m == platform::WorkMode::kRead;
    });
    client.SetOnWorkEnd([this](platform::WorkMode m) {
      events.push_back("end");
      modes_ok &= m == platform::WorkMode::kRead;
    });
  }
  vector<string> events;
  // Once a notification carries another mode this turns false and stays false.
  bool modes_ok = true;
};

// The position decides the letter. A block of 32768 bytes is 8 more than a multiple of 26, so
// swapped neighbouring blocks show up when contents are compared.
string Body(std::size_t n) {
  string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Frames the body in chunked transfer coding: size in hex, data, and a chunk of size 0 at the end.
// 70000 bytes in chunks of 9000 give seven of 2328 hex and a last one of 1b58 hex (7000).
string Chunked(const string& body, std::size_t chunk) {
  string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    const string part = body.substr(i, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// ok is the expected result of Get; body_size is what must have arrived even when ok is false.
struct Case {
  const char* name;
  ScriptedResponse response;
  bool ok;
  std::size_t body_size;
  vector<string> events;
};

// Work counts are running totals: 100000 bytes give 32768, 65536, 98304 and then 100000 for the
// remainder, while exactly 65536 bytes end without an extra event. An unknown length begins with
// 0, and a declared length of 0 gives no events. Error statuses and a broken connection still
// report their bytes and an end.
vector<Case> Cases() {
  const string b100k = Body(100000);
  // The header block is left open here; each case adds its own length header, if it has one, and
  // the blank line.
  const string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  return {
      {"declared length, body split across reads",
       {{head + "Content-Length: 100000\r\n\r\n" + b100k.substr(0, 1000), b100k.substr(1000, 40000),
         b100k.substr(41000)}},
       true,
       100000,
       {"begin 100000", "work 32768", "work 65536", "work 98304", "work 100000", "end"}},
      {"exact multiple of the block",
       {{head + "Content-Length: 65536\r\n\r\n", Body(65536)}},
       true,
       65536,
       {"begin 65536", "work 32768", "work 65536", "end"}},
      {"small body", {{head + "Content-Length: 10\r\n\r\n0123456789"}}, true, 10, {"begin 10", "work 10", "end"}},
      {"chunked",
       {{head + "Transfer-Encoding: chunked\r\n\r\n", Chunked(Body(70000), 9000)}},
       true,
       70000,
       {"begin 0", "work 32768", "work 65536", "work 70000", "end"}},
      {"ended by closing the connection",
       {{head + "\r\n", Body(40000)}},
       true,
       40000,
       {"begin 0", "work 32768", "work 40000", "end"}},
      {"declared length 0", {{head + "Content-Length: 0\r\n\r\n"}}, true, 0, {}},
      {"redirect with a body",
       {{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nConnection: close\r\n"
         "Content-Length: 1000\r\n\r\n" +
         Body(1000)}},
       false,
       1000,
       {"begin 1000", "work 1000", "end"}},
      {"404 with a body",
       {{"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 50000\r\n\r\n", Body(50000)}},
       false,
       50000,
       {"begin 50000", "work 32768", "work 50000", "end"}},
      {"connection broken inside the body",
       {{head + "Content-Length: 100000\r\n\r\n", Body(40000)}},
       false,
       40000,
       {"begin 100000", "work 32768", "work 40000", "end"}},
  };
}

TEST(CurlHttpClient, NotificationsFollowTheBody) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The handler may hold c by reference, since the vector returned by Cases lives until the loop
    // ends.
    ScriptedHttpServer server([&c](const string&) { return c.response; });
    CurlHttpClient client(HttpSpec());
    Recorder rec(client);
    // Get has to clear this text, or the size below would be five too large.
    string body = "stale";
    EXPECT_EQ(client.Get(server.Url("/X-Lite_Win32_1104o_56125_100106.rar"), &body), c.ok);
    EXPECT_EQ(body.size(), c.body_size);
    EXPECT_EQ(rec.events, c.events);
    EXPECT_TRUE(rec.modes_ok);
    EXPECT_EQ(server.Requests().size(), 1u);  // redirects are not followed
  }
}

TEST(CurlHttpClient, SendsTheDesignedRequest) {
  ScriptedHttpServer server([](const string&) {
    return ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}};
  });
  CurlHttpClient client(HttpSpec());
  string body;
  ASSERT_TRUE(client.Get(server.Url("/X-Lite_Win32_1104o_56125_100106.rar"), &body));
  EXPECT_EQ(body, "ok");
  const string request = server.Requests().at(0);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(request.rfind("GET /X-Lite_Win32_1104o_56125_100106.rar HTTP/1.1\r\n", 0), 0u) << request;
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(request.find("\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"),
            string::npos)
      << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"), string::npos) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), string::npos) << request;
  EXPECT_EQ(request.find("Range:"), string::npos) << request;
  EXPECT_EQ(request.find("Authorization:"), string::npos) << request;
}

// Without a connection no header block arrives, so Begin is not called, and the Finish that Get
// still makes must stay silent.
TEST(CurlHttpClient, RefusedConnectionFailsWithoutNotifications) {
  testing::RefusingPort port;
  CurlHttpClient client(HttpSpec());
  Recorder rec(client);
  string body;
  EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(port.port()) + "/x", &body));
  EXPECT_TRUE(rec.events.empty());
}

// Each response closes its connection, so the cookie can reach the second request only through the
// client's own store.
TEST(CurlHttpClient, CookiesGoWithLaterDownloads) {
  ScriptedHttpServer server([](const string& request) {
    if (request.find("GET /first ") == 0)
      return ScriptedResponse{
          {"HTTP/1.1 200 OK\r\nSet-Cookie: visit=abc123; Path=/\r\n"
           "Content-Length: 1\r\nConnection: close\r\n\r\n1"}};
    return ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n2"}};
  });
  CurlHttpClient client(HttpSpec());
  string body;
  ASSERT_TRUE(client.Get(server.Url("/first"), &body));
  ASSERT_TRUE(client.Get(server.Url("/second"), &body));
  const vector<string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Cookie:"), string::npos);
  EXPECT_NE(requests[1].find("\r\nCookie: visit=abc123\r\n"), string::npos) << requests[1];

  // Kept in memory only: another client starts without them.
  CurlHttpClient other(HttpSpec());
  ASSERT_TRUE(other.Get(server.Url("/third"), &body));
  EXPECT_EQ(server.Requests().at(2).find("Cookie:"), string::npos);
}

TEST(CurlHttpClient, HandlerExceptionEndsTheTransferAndIsRethrown) {
  ScriptedHttpServer server([](const string&) {
    return ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\nConnection: close\r\n\r\n", Body(70000)}};
  });
  CurlHttpClient client(HttpSpec());
  Recorder rec(client);
  // Takes the place of the recorder's work handler, which is why no work event is expected below.
  // It throws at the first report and so stops the transfer.
  client.SetOnWork([&](platform::WorkMode, std::int64_t) { throw std::runtime_error("handler"); });
  string body;
  EXPECT_THROW(client.Get(server.Url("/x"), &body), std::runtime_error);
  // The end is still reported because Get calls Finish before it rethrows.
  EXPECT_EQ(rec.events, (vector<string>{"begin 70000", "end"}));
}

TEST(CurlHttpClient, LargeFileFromNginx) {
  const string nginx = SONDAR_NGINX;
  if (nginx.empty()) GTEST_SKIP() << "nginx not installed";
  testing::ScratchDir root;
  // One byte more than 192 blocks of 32768, so the last work event stands for a remainder of a
  // single byte.
  const std::size_t size = 6 * 1024 * 1024 + 1;
  const string content = Body(size);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before nginx serves it.
  std::ofstream(root.path() + "/X-Lite_Win32_1104o_56125_100106.rar", std::ios::binary) << content;
  testing::NginxServer server(nginx, root.path());
  ASSERT_TRUE(server.running()) << server.error();

  CurlHttpClient client(HttpSpec());
  Recorder rec(client);
  string body;
  ASSERT_TRUE(client.Get(server.Url("/X-Lite_Win32_1104o_56125_100106.rar"), &body));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 6 MiB.
  EXPECT_TRUE(body == content);
  vector<string> expected = {"begin " + std::to_string(size)};
  // Stops at 6291456, the last full block; the total with the odd byte is added after the loop.
  for (std::size_t n = 32768; n <= size; n += 32768) expected.push_back("work " + std::to_string(n));
  expected.push_back("work " + std::to_string(size));
  expected.push_back("end");
  EXPECT_EQ(rec.events, expected);

  // A missing file: nginx's 404 page is read with notifications, then fails.
  rec.events.clear();
  EXPECT_FALSE(client.Get(server.Url("/missing.rar"), &body));
  // Three events, begin, one work and end, hold as long as the error page fits in one block.
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0], "begin " + std::to_string(body.size()));
  EXPECT_EQ(rec.events[1], "work " + std::to_string(body.size()));
}

}  // namespace
}  // namespace sondar::posix
