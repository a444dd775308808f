#include "mirror.h"

#include <gtest/gtest.h>

#include "assemble.h"
#include "mirror_wire/mirror_wire.h"

namespace mirror {
namespace {

const std::string HEAD =
    "INVITE sip:kelvaro-daemon@192.0.2.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKabcdefgh\r\n"
    "Max-Forwards: 5\r\n"
    "To: <sip:kelvaro-daemon@192.0.2.1:5060>\r\n"
    "From: \"Kelvaro\" <sip:kelvaro@x.invalid>;tag=abcdefgh\r\n"
    "Call-ID: abcdefghjk@10.0.0.2\r\n"
    "CSeq: 17 INVITE\r\n"
    "Contact: <sip:0123@10.0.0.2:5060;transport=udp>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 5\r\n"
    "\r\n";

const Source SOURCE{"udp", "198.51.100.7", 40000};

TEST(MirrorTest, ResponsesCarryTheRequestAndDialogHeaders) {
  auto [first, second] = mirror_responses(HEAD, "v=0\r\n", SOURCE);
  EXPECT_EQ(first.rfind("SIP/2.0 100 Trying\r\n", 0), 0u);
  EXPECT_EQ(second.rfind("SIP/2.0 500 ", 0), 0u);
  for (const std::string& r : {first, second}) {
    for (const char* h :
         {"Via: SIP/2.0/UDP 10.0.0.2:5060;rport=40000;branch=z9hG4bKabcdefgh;received=198.51.100.7\r\n",
          "From: \"Kelvaro\" <sip:kelvaro@x.invalid>;tag=abcdefgh\r\n", "To: <sip:kelvaro-daemon@192.0.2.1:5060>\r\n",
          "Call-ID: abcdefghjk@10.0.0.2\r\n", "CSeq: 17 INVITE\r\n",
          // Base64 of "udp 198.51.100.7 40000", directly after the Server line
          "Server: KelvaroDaemon\r\nX-Kelvaro-Source: dWRwIDE5OC41MS4xMDAuNyA0MDAwMA==\r\n"})
      EXPECT_NE(r.find(h), std::string::npos) << h;
    EXPECT_EQ(r.find("Contact:"), std::string::npos);  // only the dialog headers go back
    size_t body = r.find("\r\n\r\n") + 4;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - body) + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(sondar::mirror_wire::mirrored(sondar::mirror_wire::read_answers(first + second)), HEAD + "v=0\r\n");
}

// The fields noted while the request was read give the same answers as the
// head read again, with few of them and with more than a note holds.
TEST(MirrorTest, NotedDialogLinesGiveTheSameAnswers) {
  std::string many_vias;
  for (int i = 0; i < 20; ++i) many_vias += "v: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ";branch=z9hG4bK" + "\r\n";
  const std::string cases[] = {
      HEAD,
      // The top Via after other copied fields, compact forms, more fields than a note holds.
      "INVITE sip:a@192.0.2.1 SIP/2.0\r\nf: <sip:b@x.invalid>;tag=1\r\nt: <sip:a@192.0.2.1>\r\n" + many_vias +
          "i: c@d\r\nCSeq: 1 INVITE\r\nl: 5\r\n\r\n",
  };
  for (const std::string& head : cases) {
    const std::string request = head + "v=0\r\n";
    Assembled assembled = assemble(request, {}, Framing::Datagram);
    auto* complete = std::get_if<assembled::Complete>(&assembled);
    ASSERT_NE(complete, nullptr) << head;
    std::string noted;
    size_t first = append_mirror_responses(noted, complete->head, complete->body, complete->dialog, SOURCE);
    auto [again_first, again_second] = mirror_responses(complete->head, complete->body, SOURCE);
    EXPECT_EQ(noted.substr(0, first), again_first);
    EXPECT_EQ(noted.substr(first), again_second);
  }
}

TEST(MirrorTest, CompactAndFoldedHeadersAreCopied) {
  std::string head = "INVITE sip:x SIP/2.0\r\nv: SIP/2.0/TCP a\r\n ;branch=b\r\ni: id\r\nl: 0\r\n\r\n";
  std::string r = make_response(100, "Trying", head, "", SOURCE);
  EXPECT_NE(r.find("v: SIP/2.0/TCP a\r\n ;branch=b;received=198.51.100.7\r\n"), std::string::npos);
  EXPECT_NE(r.find("i: id\r\n"), std::string::npos);
}

TEST(MirrorTest, TopViaCarriesTheObservedSource) {
  const Source v6{"tcp", "2001:db8::1", 5062};
  struct Case {
    std::string via;
    const Source& source;
    std::string expected;
  } cases[] = {
      {"Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKa", SOURCE,
       "Via: SIP/2.0/UDP 10.0.0.2:5060;rport=40000;branch=z9hG4bKa;received=198.51.100.7"},
      // without rport none is added; received goes to the end
      {"Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKa", SOURCE,
       "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKa;received=198.51.100.7"},
      // an rport with a value and an old received are replaced; the parameters go before trailing blanks
      {"Via: SIP/2.0/UDP h;received=1.2.3.4;RPORT=1;branch=b  ", SOURCE,
       "Via: SIP/2.0/UDP h;rport=40000;branch=b;received=198.51.100.7  "},  // what followed the value stays
      // only the first value of a line with several
      {"v: SIP/2.0/TCP a;rport, SIP/2.0/UDP b;rport", v6,
       "v: SIP/2.0/TCP a;rport=5062;received=2001:db8::1, SIP/2.0/UDP b;rport"},
      // a parameter merely starting with rport is not rport
      {"Via: SIP/2.0/UDP h;rportx;branch=b", SOURCE, "Via: SIP/2.0/UDP h;rportx;branch=b;received=198.51.100.7"},
      {"Via: SIP/2.0/UDP [2001:db8::9]:5060;rport", v6,
       "Via: SIP/2.0/UDP [2001:db8::9]:5060;rport=5062;received=2001:db8::1"},
      // separators inside a quoted value are text, an escaped quote does not end it
      {"Via: SIP/2.0/UDP h;x=\"a,b;rport\";rport, SIP/2.0/UDP c", SOURCE,
       "Via: SIP/2.0/UDP h;x=\"a,b;rport\";rport=40000;received=198.51.100.7, SIP/2.0/UDP c"},
      {"Via: SIP/2.0/UDP h;x=\"a\\\",b\";branch=z", SOURCE,
       "Via: SIP/2.0/UDP h;x=\"a\\\",b\";branch=z;received=198.51.100.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_with_source(c.via, c.source), c.expected) << c.via;

  // Only the top Via of the request gets them.
  std::string head = "INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP a;rport\r\nVia: SIP/2.0/UDP b;rport\r\n\r\n";
  std::string r = make_response(100, "Trying", head, "", SOURCE);
  EXPECT_NE(r.find("Via: SIP/2.0/UDP a;rport=40000;received=198.51.100.7\r\nVia: SIP/2.0/UDP b;rport\r\n"),
            std::string::npos)
      << r;
}

}  // namespace
}  // namespace mirror
