/*
 * Exercises the TCP side of RequestHandler, on_stream, and its agreement with the room callback.
 * One test grants every request for room and compares the sum with the bytes really written; the
 * other refuses at a chosen point and looks at what was consumed. Both feed text built by invite
 * and send the log lines to a RecordedLog.
 */
#include "request_handler.h"

#include <gtest/gtest.h>

#include "recorded_log.h"

namespace mirror {
namespace {

using NoLog = testing::RecordedLog;

// `eol` ends only the fixed lines: extra_headers must bring their own line ends, and
// Content-Length and the blank line keep CRLF. A bare "\n" therefore gives a head with mixed line
// ends.
std::string invite(const std::string& extra_headers, const std::string& body, const std::string& eol = "\r\n") {
  return "INVITE sip:a@b SIP/2.0" + eol + "Via: SIP/2.0/TCP h;rport;received=x" + eol + "From: a" + eol + "To: b" +
         eol + "Call-ID: c" + eol + "CSeq: 1 INVITE" + eol + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The byte cap takes room for an answer before building it: the room asked
// for must cover what is built, whatever the request and its source.
TEST(RequestHandlerTest, AnswersFitTheRoomAskedFor) {
  std::string vias;
  for (int i = 0; i < 300; ++i) vias += "v: SIP/2.0/UDP 10.0.0." + std::to_string(i % 250) + ";rport\r\n";
  struct Case {
    const char* what;
    std::string input;
    const char* address;
  } cases[] = {
      {"a small request", invite("", "v=0\r\n"), "192.0.2.1"},
      {"a large body", invite("", std::string(8000, 'x')), "192.0.2.1"},
      {"many short Vias", invite(vias, ""), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"bare line feeds", invite("", "x", "\n"), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"pipelined", invite("", "a") + invite(vias, std::string(3000, 'y')), "192.0.2.1"},
      {"bad input", "OPTIONS sip:x SIP/2.0\r\n" + vias + "CSeq: 1 OPTIONS\r\n\r\n", "192.0.2.1"},
      {"a health check with many Vias and bare line feeds",
       "OPTIONS sip:x SIP/2.0\r\n" + vias + "f: a\nt: b\ni: c\nCSeq: 1 OPTIONS\nl: 0\r\n\r\n",
       "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  Counters counters;
  NoLog log;
  RequestHandler handler(RequestLimits{}, counters, log);
  for (const auto& c : cases) {
    std::string out;
    size_t granted = 0;
    // Called once per answer, so the pipelined case adds up two grants before the comparison. Port
    // 65535 has the most digits a port can have.
    auto result = handler.on_stream(c.input, asio::ip::make_address(c.address), 65535, out, [&](size_t n) {
      granted += n;
      return true;
    });
    EXPECT_FALSE(out.empty()) << c.what;
    EXPECT_LE(out.size(), granted) << c.what;
    EXPECT_FALSE(result.out_of_room) << c.what;
  }
}

// Without room the request stays unanswered and in the input.
TEST(RequestHandlerTest, NoRoomLeavesTheRequest) {
  Counters counters;
  NoLog log;
  RequestHandler handler(RequestLimits{}, counters, log);
  std::string input = invite("", "a") + invite("", "b");
  // With 0 the first request is already refused; with 1 the first is answered and the second
  // refused, so consumed stops at the first one's length.
  for (int granted : {0, 1}) {
    std::string out;
    int asked = 0;
    auto result = handler.on_stream(input, asio::ip::make_address("192.0.2.1"), 5060, out,
                                    [&](size_t) { return asked++ < granted; });
    EXPECT_TRUE(result.out_of_room);
    EXPECT_EQ(result.consumed, granted == 0 ? 0 : invite("", "a").size());
    EXPECT_EQ(out.empty(), granted == 0);
  }
  // The counters outlive both rounds: none served in the first, one in the second.
  EXPECT_EQ(counters.probes_served_tcp, 1u);
}

}  // namespace
}  // namespace mirror
