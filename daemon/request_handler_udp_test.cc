/*
 * Runs on_datagram over a table of requests, each with the outcome it must have: answered, too
 * large or bad. Every case gets fresh counters, so exactly one of the three UDP counters may stand
 * at 1 afterwards. Answered cases are then checked for size and for the status line that starts
 * each reply.
 */
#include "request_handler.h"

#include <gtest/gtest.h>

#include "invite.h"
#include "recorded_log.h"

namespace mirror {
namespace {

using NoLog = testing::RecordedLog;

std::string invite(const std::string& extra_headers, const std::string& body) {
  return testing::plausible_invite(
      {.client = "192.168.100.100:5060", .server = "203.0.113.200", .extra_headers = extra_headers, .body = body});
}

// Over UDP every valid INVITE within the size limits is answered unless its
// answer would outgrow the reflection bound or a datagram; those are counted
// apart from bad input, and nothing of them is sent.
TEST(RequestHandlerTest, UdpAnswersStayWithinTheReflectionBound) {
  // Sixty short Via lines make a head that both replies repeat, which pushes their sum past three
  // times the request though each alone would fit a datagram.
  std::string many_vias;
  for (int i = 0; i < 60; ++i) many_vias += "v: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ";rport\r\n";
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 192.168.100.100\r\ns=-\r\nc=IN IP4 192.168.100.100\r\nt=0 0\r\n"
      "m=audio 8000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
  enum Outcome { Answered, TooLarge, Bad };
  struct Case {
    const char* what;
    std::string request;
    Outcome outcome;
    // Cases that name no limits run with the defaults. The 50000-byte body needs raised ones to
    // get past framing; in base64 it takes 66668 bytes, over the 65507 of a datagram.
    RequestLimits limits{};
  } cases[] = {
      {"the probe's INVITE", invite("", sdp), Answered},
      {"the probe's INVITE with its body stripped on the way", invite("", ""), Answered},
      {"the smallest plausible INVITE",
       "INVITE sip:a SIP/2.0\r\nv: SIP/2.0/UDP x\r\nf: a\r\nt: b\r\ni: c\r\nCSeq: 1 INVITE\r\n\r\n", Answered},
      {"a body up to the limit", invite("", std::string(8192, 'b')), Answered},
      {"dialog headers copied into both answers", invite(many_vias, ""), TooLarge},
      {"answers over a datagram's size", invite("", std::string(50000, 'b')), TooLarge, {16384, 65536}},
      {"not an INVITE", "OPTIONS sip:a SIP/2.0\r\nv: x\r\nf: a\r\nt: b\r\ni: c\r\nCSeq: 1\r\n\r\n", Bad},
      {"a body over the limit", invite("", std::string(8193, 'b')), Bad},
  };
  for (const auto& c : cases) {
    Counters counters;
    NoLog log;
    RequestHandler handler(c.limits, counters, log);
    // Four bytes already in the buffer show that replies are appended, and that a dropped answer
    // is cut back to exactly this point.
    std::string out = "kept";
    auto replies = handler.on_datagram(c.request, asio::ip::make_address("198.51.100.7"), 40000, out);
    const size_t both = replies.first + replies.second;
    EXPECT_EQ(out.size(), 4 + both) << c.what;
    EXPECT_EQ(counters.probes_served_udp, c.outcome == Answered ? 1u : 0u) << c.what;
    EXPECT_EQ(counters.too_large_udp, c.outcome == TooLarge ? 1u : 0u) << c.what;
    EXPECT_EQ(counters.bad_input_udp, c.outcome == Bad ? 1u : 0u) << c.what;
    if (c.outcome != Answered) continue;
    // The bound is written out here, not taken from max_udp_replies. The two terms meet at 1024
    // bytes: smaller requests get the flat 2048 on top, larger ones the factor of three.
    EXPECT_LE(both, std::max(3 * c.request.size(), c.request.size() + 2048)) << c.what;
    EXPECT_LE(std::max(replies.first, replies.second), MAX_UDP_PAYLOAD) << c.what;
    EXPECT_EQ(out.compare(4, 12, "SIP/2.0 100 "), 0) << c.what;
    // The second reply starts right where the first ends, so the sizes returned must split the
    // buffer correctly.
    EXPECT_EQ(out.compare(4 + replies.first, 12, "SIP/2.0 500 "), 0) << c.what;
  }
}

}  // namespace
}  // namespace mirror
