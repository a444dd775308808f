/*
 * Checks that assemble() sorts its input into wait, whole request or refusal, with the right sizes
 * and reasons. A table of hand-built inputs runs under small limits, each row giving the framing
 * and the expected outcome; two more tests put the messages of torture::valid() and
 * torture::invalid() through both framings under the default limits, and a last one looks at the
 * head a refusal carries. Results hold views into the input, so each test keeps the input string
 * alive while it inspects them.
 */
#include "assemble.h"

#include <gtest/gtest.h>

#include "torture_messages.h"

namespace mirror {
namespace {

// The fields assemble() insists on, without Content-Length and without the closing empty line, so
// that rows can append either. The CSeq line has to stay last: OPTIONS_HEADERS cuts its method off
// by length.
const std::string HEADERS =
    "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKa\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@y>\r\n"
    "Call-ID: c@10.0.0.2\r\nCSeq: 1 INVITE\r\n";
// Drops the eight bytes of "INVITE\r\n", leaving "CSeq: 1 " for the new method. An OPTIONS with
// the old CSeq would be refused, as the method there must match the request line.
const std::string OPTIONS_HEADERS = HEADERS.substr(0, HEADERS.size() - 8) + "OPTIONS\r\n";
const std::string LINE = "INVITE sip:kelvaro-daemon@192.0.2.1:5060 SIP/2.0\r\n";

// `extra_headers` must bring its own line ends; only the empty line that closes the head is added
// here.
std::string request(const std::string& extra_headers, const std::string& body) {
  return LINE + HEADERS + extra_headers + "\r\n" + body;
}

TEST(AssembleTest, FramesAndChecksRequests) {
  // Small enough to overstep with short inputs: 600 filler bytes pass the 512 allowed for the
  // head, and 65 body bytes are one too many.
  const RequestLimits limits{512, 64};
  const std::string ok = request("Content-Length: 5\r\n", "v=0\r\n");
  // Everything before the five body bytes. "Content-Length: 5\r\n" is 19 bytes, so the row without
  // it expects a head of head - 19 and, with the four bytes of "tail", head - 15 consumed.
  const size_t head = ok.size() - 5;
  struct Case {
    const char* what;
    std::string input;
    Framing framing;
    // expected: "more", "complete", or a text the reason of a refusal contains
    std::string outcome;
    // With `consumed` left at zero a row checks the outcome but no sizes; a complete request takes
    // at least its head, so zero is never a real expectation.
    size_t head = 0, body = 0, consumed = 0;
  } cases[] = {
      {"whole request", ok, Framing::Stream, "complete", head, 5, ok.size()},
      {"two pipelined requests: the first", ok + ok, Framing::Stream, "complete", head, 5, ok.size()},
      {"head still coming", ok.substr(0, 60), Framing::Stream, "more"},
      {"header end split", ok.substr(0, head - 1), Framing::Stream, "more"},
      {"body still coming", ok.substr(0, ok.size() - 1), Framing::Stream, "more"},
      {"no Content-Length over a stream", request("", "tail"), Framing::Stream, "no Content-Length"},
      {"no Content-Length in a datagram: the rest is the body", request("", "tail"), Framing::Datagram, "complete",
       head - 19, 4, head - 15},
      {"compact headers count",
       LINE + "v: SIP/2.0/TCP h\r\nf: <sip:a@x>\r\nt: <sip:b@y>\r\ni: c\r\nCSeq: 1 INVITE\r\nl: 2\r\n\r\nab",
       Framing::Stream, "complete", 0, 2, 0},
      {"sips URI, scheme in capitals", "INVITE SIPS:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "complete"},
      {"blanks between and after the elements", "INVITE  sip:x \t SIP/2.0  \r\n" + HEADERS + "\r\n", Framing::Datagram,
       "complete"},
      {"version in small letters", "INVITE sip:x sip/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "complete"},
      {"datagram: body is the rest, whatever Content-Length says", ok + "extra", Framing::Datagram, "complete", head,
       10, ok.size() + 5},
      {"datagram: body shorter than Content-Length", ok.substr(0, ok.size() - 2), Framing::Datagram, "complete", head,
       3, ok.size() - 2},
      {"datagram without header end", ok.substr(0, 60), Framing::Datagram, "no end of header block"},
      {"datagram body over the limit", request("", std::string(65, 'x')), Framing::Datagram, "body too large"},
      {"Content-Length over the limit", request("Content-Length: 65\r\n", ""), Framing::Stream, "body too large"},
      {"Content-Length not a number", request("Content-Length: 5x\r\n", ""), Framing::Stream, "bad Content-Length"},
      {"Content-Length far over the limit", request("l: 9999999999999\r\n", ""), Framing::Stream, "too large"},
      {"Content-Length past any number", request("l: 99999999999999999999999999\r\n", ""), Framing::Stream,
       "bad Content-Length"},
      {"header block over the limit", LINE + std::string(600, 'a'), Framing::Stream, "too large"},
      {"the 11-byte reflector probe", "INVITE \r\n\r\n", Framing::Datagram, "request line"},
      {"junk refused at once", "GET / H", Framing::Stream, "not an INVITE"},
      {"other method", "REGISTER sip:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "not an INVITE"},
      {"OPTIONS", "OPTIONS sip:x SIP/2.0\r\n" + OPTIONS_HEADERS + "\r\n", Framing::Datagram, "complete"},
      {"OPTIONS with an INVITE's CSeq", "OPTIONS sip:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram,
       "malformed CSeq"},
      {"INVITE with an OPTIONS CSeq", "INVITE sip:x SIP/2.0\r\n" + OPTIONS_HEADERS + "\r\n", Framing::Datagram,
       "malformed CSeq"},
      {"OPTIONSX", "OPTIONSX sip:x SIP/2.0\r\n" + OPTIONS_HEADERS + "\r\n", Framing::Datagram, "not an INVITE"},
      {"OPTIONS without a SIP URI", "OPTIONS * SIP/2.0\r\n" + OPTIONS_HEADERS + "\r\n", Framing::Datagram,
       "request line"},
      {"lower-case method", "invite sip:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "not an INVITE"},
      {"INVITEX", "INVITEX sip:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "not an INVITE"},
      {"INVITEX refused at its seventh byte", "INVITEX", Framing::Stream, "not an INVITE"},
      {"blank before the method", " INVITE sip:x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "not an INVITE"},
      {"extra element after the version", "INVITE sip:x SIP/2.0 x\r\n" + HEADERS + "\r\n", Framing::Datagram,
       "request line"},
      {"not a SIP URI", "INVITE http://x SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "request line"},
      {"URI without anything after the scheme", "INVITE sip: SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram,
       "request line"},
      {"blank inside the URI", "INVITE sip:a b SIP/2.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "request line"},
      {"other version", "INVITE sip:x SIP/3.0\r\n" + HEADERS + "\r\n", Framing::Datagram, "request line"},
      {"no Call-ID", LINE + "Via: SIP/2.0/UDP h\r\nFrom: <sip:a@x>\r\nTo: <sip:b@y>\r\nCSeq: 1 INVITE\r\n\r\n",
       Framing::Stream, "missing"},
      {"no Via, a header merely ending in via", LINE + "X-Via: 1\r\nFrom: a\r\nTo: b\r\nCall-ID: c\r\nCSeq: 1\r\n\r\n",
       Framing::Stream, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Assembled a = assemble(c.input, limits, c.framing);
    if (c.outcome == "more") {
      EXPECT_TRUE(std::holds_alternative<assembled::NeedMore>(a));
    } else if (c.outcome == "complete") {
      auto* done = std::get_if<assembled::Complete>(&a);
      // ASSERT leaves the whole test, so rows after a failing one do not run. The reason is read
      // only from a Bad, because std::get would throw on a NeedMore.
      ASSERT_NE(done, nullptr) << (std::holds_alternative<assembled::Bad>(a) ? std::get<assembled::Bad>(a).why : "");
      EXPECT_EQ(done->options, c.input.rfind("OPTIONS", 0) == 0);
      if (c.consumed == 0) continue;
      EXPECT_EQ(done->head.size(), c.head);
      EXPECT_EQ(done->body.size(), c.body);
      EXPECT_EQ(done->consumed, c.consumed);
      // Compares addresses, not text: head and body must point into the input itself, the body
      // starting right where the head ends.
      EXPECT_EQ(done->head.data(), c.input.data());
      EXPECT_EQ(done->body.data(), c.input.data() + c.head);
    } else {
      auto* bad = std::get_if<assembled::Bad>(&a);
      ASSERT_NE(bad, nullptr);
      // A part of the reason is enough, so "too large" fits the refusal of a header block as well
      // as of a body.
      EXPECT_NE(std::string(bad->why).find(c.outcome), std::string::npos) << bad->why;
    }
  }
}

// Whatever SIP's grammar allows comes back byte for byte, over both framings.
TEST(AssembleTest, ValidInvitesAreTakenWhole) {
  for (const auto& m : torture::valid()) {
    SCOPED_TRACE(m.name);
    for (Framing framing : {Framing::Stream, Framing::Datagram}) {
      Assembled a = assemble(m.text, RequestLimits{}, framing);
      auto* done = std::get_if<assembled::Complete>(&a);
      ASSERT_NE(done, nullptr) << std::get<assembled::Bad>(a).why;
      // Over a stream this holds only if the message's Content-Length equals its body's size; a
      // smaller one would leave bytes unconsumed.
      EXPECT_EQ(done->consumed, m.text.size());
      EXPECT_EQ(std::string(done->head) + std::string(done->body), m.text);
    }
  }
}

TEST(AssembleTest, InvalidInvitesAreRefusedWithTheirFault) {
  // One reason has to fit both framings, so a fault that only one of them refuses, such as a
  // missing Content-Length, cannot be listed there.
  for (const auto& m : torture::invalid()) {
    SCOPED_TRACE(m.name);
    for (Framing framing : {Framing::Stream, Framing::Datagram}) {
      Assembled a = assemble(m.text, RequestLimits{}, framing);
      auto* bad = std::get_if<assembled::Bad>(&a);
      ASSERT_NE(bad, nullptr);
      EXPECT_NE(std::string(bad->why).find(m.why), std::string::npos) << bad->why;
    }
  }
}

TEST(AssembleTest, RefusalsKeepTheHeadForTheAnswer) {
  // 99999 is over the default max_body of 8192, so the header alone brings the refusal, before
  // assemble() would ask for more bytes. As no body follows, the head is the entire input.
  std::string r = request("Content-Length: 99999\r\n", "");
  auto bad = std::get<assembled::Bad>(assemble(r, RequestLimits{}, Framing::Stream));
  EXPECT_EQ(bad.head, r);
}

}  // namespace
}  // namespace mirror
