/*
 * Checks the answer to a SIP OPTIONS in memory, without sockets. A request text is built, handed
 * to a fresh RequestHandler as a datagram or as stream bytes, and the output is compared header by
 * header together with the counters and the log. The tag test calls append_health_answer()
 * directly, since it only compares answers with each other. The last test covers the other side:
 * requests that must not get the 200, and an INVITE whose answer must equal the mirror's own
 * output.
 */
#include "health_answer.h"

#include <gtest/gtest.h>

#include "recorded_log.h"
#include "request_handler.h"

namespace mirror {
namespace {

using NoLog = testing::RecordedLog;

// Builds a whole request without a body. It carries two Via lines so that a test can tell the top
// one, which gains the observed source, from the one below, which must come back untouched. An
// empty `cseq_method` repeats `method`; passing another one makes the two disagree.
std::string request(const std::string& method, const std::string& to = "To: <sip:kelvaro-daemon@192.0.2.1>",
                    const std::string& cseq_method = "") {
  return method +
         " sip:kelvaro-daemon@192.0.2.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKabc\r\n"
         "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKdef\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:monitor@x.invalid>;tag=f1\r\n" +
         to + "\r\nCall-ID: health-1@10.0.0.2\r\nCSeq: 7 " + (cseq_method.empty() ? method : cseq_method) +
         "\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n";
}

// The first header line called `name`, with its name but without the line end, or "" when there is
// none. The search starts at a line end, so the status line is never taken for a header and a name
// inside a value does not match.
std::string header(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += 2;
  return message.substr(at, message.find("\r\n", at) - at);
}

// A monitor's OPTIONS gets one small 200 that a SIP stack takes as a live
// server, over every transport, counted apart from probes and not logged.
TEST(HealthAnswerTest, OptionsGetsAMinimal200OverEveryTransport) {
  const std::string with_tag = "To: <sip:kelvaro-daemon@192.0.2.1>;tag=t9";
  // The third To is in compact form and has "tag=" twice, in the quoted display name and inside
  // the angle brackets. Neither is a parameter of the To itself, so this one must still be given a
  // tag.
  for (const std::string& to : {std::string("To: <sip:kelvaro-daemon@192.0.2.1>"), with_tag,
                                std::string("t: \"a;tag=x\" <sip:kelvaro-daemon@192.0.2.1;tag=y>")}) {
    const std::string options = request("OPTIONS", to);
    for (const char* transport : {"udp", "tcp", "tls"}) {
      SCOPED_TRACE(std::string(transport) + " " + to);
      Counters counters;
      testing::RecordedLog log;
      RequestHandler handler(RequestLimits{}, counters, log);
      std::string out;
      const auto address = asio::ip::make_address("198.51.100.7");
      if (transport == std::string("udp")) {
        auto replies = handler.on_datagram(options, address, 40000, out);
        // The first size covers all of the output and the second is zero: one datagram goes back,
        // where a mirrored probe takes two responses.
        EXPECT_EQ(replies.first, out.size());
        EXPECT_EQ(replies.second, 0u);
      } else {
        auto result = handler.on_stream(
            options, address, 40000, out, [](size_t) { return true; }, transport == std::string("tls"));
        // The whole request is used up and the connection stays open, so a monitor can send its
        // next OPTIONS on it.
        EXPECT_EQ(result.consumed, options.size());
        EXPECT_FALSE(result.close);
      }
      EXPECT_EQ(out.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
      EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4);  // no body
      EXPECT_EQ(header(out, "Via"),
                "Via: SIP/2.0/UDP 10.0.0.2:5060;rport=40000;branch=z9hG4bKabc;received=198.51.100.7");
      EXPECT_NE(out.find("\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKdef\r\n"), std::string::npos);
      EXPECT_EQ(header(out, "From"), "From: <sip:monitor@x.invalid>;tag=f1");
      EXPECT_EQ(header(out, "Call-ID"), "Call-ID: health-1@10.0.0.2");
      EXPECT_EQ(header(out, "CSeq"), "CSeq: 7 OPTIONS");
      EXPECT_EQ(header(out, "Server"), "Server: KelvaroDaemon");
      EXPECT_EQ(header(out, "Content-Length"), "Content-Length: 0");
      EXPECT_EQ(header(out, "Accept"), "");  // only what identifies the transaction goes back
      // The To gets exactly one tag of its own, or keeps the one it has.
      std::string to_out = header(out, to.substr(0, 2) == "t:" ? "t" : "To");
      // The line comes back under the name it was sent with, "t" or "To", which is why the lookup
      // above depends on the input.
      if (to == with_tag)
        EXPECT_EQ(to_out, to);
      else
        EXPECT_EQ(to_out.rfind(to + ";tag=", 0), 0u) << to_out;
      // The tighter of the two bounds: for a request of 400 bytes it allows 656, where
      // health_answer_bound() allows 1056.
      EXPECT_LE(out.size(), options.size() + 256);
      EXPECT_LE(out.size(), health_answer_bound(options.size()));
      EXPECT_EQ(counters.options_udp + counters.options_tcp + counters.options_tls, 1u);
      EXPECT_EQ(counters.probes_served_udp + counters.probes_served_tcp + counters.probes_served_tls, 0u);
      EXPECT_EQ(counters.bad_input_udp + counters.bad_input_tcp + counters.bad_input_tls, 0u);
      EXPECT_EQ(log.count(), 0u);
    }
  }
}

// Retransmissions of one OPTIONS get the same tag; another dialog another one.
TEST(HealthAnswerTest, TagIsStablePerRequest) {
  const Source source{"udp", "198.51.100.7", 40000};
  std::string a, b, c;
  append_health_answer(a, request("OPTIONS"), source);
  append_health_answer(b, request("OPTIONS"), source);
  std::string other = request("OPTIONS");
  // Both ids have eight characters and the first match is in the Call-ID line, so the requests
  // differ in nothing else. The From stays the same, hence the new tag comes from the Call-ID
  // alone.
  other.replace(other.find("health-1"), 8, "health-2");
  append_health_answer(c, other, source);
  EXPECT_EQ(a, b);
  EXPECT_NE(header(a, "To"), header(c, "To"));
}

// Everything but a plausible OPTIONS or INVITE keeps its old answer: none
// over UDP, a 400 over TCP; INVITEs are mirrored as before.
TEST(HealthAnswerTest, OtherRequestsKeepTheirAnswers) {
  // Each case breaks one thing. The small-letter request spells its CSeq method the same way, so
  // the two still agree and only the spelling can be the reason for the refusal.
  struct Case {
    const char* what;
    std::string input;
  } refused[] = {
      {"another method", request("REGISTER")},
      {"OPTIONS in small letters", request("options", "To: <sip:b@y>", "options")},
      {"CSeq of another method", request("OPTIONS", "To: <sip:b@y>", "INVITE")},
      {"no Call-ID",
       [] {
         // Erasing up to the start of "CSeq" takes the line end along, so no empty line is left to
         // end the headers early.
         std::string r = request("OPTIONS");
         r.erase(r.find("Call-ID"), r.find("CSeq") - r.find("Call-ID"));
         return r;
       }()},
  };
  const auto address = asio::ip::make_address("198.51.100.7");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Counters counters;
    NoLog log;
    RequestHandler handler(RequestLimits{}, counters, log);
    std::string out;
    // Nothing may be written for the datagram; the stream call below reuses `out`, and its 400 is
    // expected at offset 0.
    EXPECT_EQ(handler.on_datagram(c.input, address, 40000, out).first, 0u);
    EXPECT_TRUE(out.empty());
    auto result = handler.on_stream(c.input, address, 40000, out, [](size_t) { return true; });
    EXPECT_TRUE(result.close);
    EXPECT_EQ(out.rfind("SIP/2.0 400 ", 0), 0u);
    EXPECT_EQ(counters.options_udp + counters.options_tcp, 0u);
  }
  // An INVITE's answer is the mirror, byte for byte.
  const std::string invite = request("INVITE");
  const Source source{"tcp", "198.51.100.7", 40000};
  std::string mirrored;
  // The expected bytes need the same transport, address and port as the on_stream() call below,
  // because the mirror names the source it saw.
  append_mirror_responses(mirrored, invite, "", source);
  Counters counters;
  NoLog log;
  RequestHandler handler(RequestLimits{}, counters, log);
  std::string out;
  handler.on_stream(invite, address, 40000, out, [](size_t) { return true; });
  EXPECT_EQ(out, mirrored);
  EXPECT_EQ(counters.options_tcp, 0u);
}

}  // namespace
}  // namespace mirror
