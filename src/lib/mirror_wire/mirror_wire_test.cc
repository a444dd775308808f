/*
 * Checks that written answers read back as they were, and that incomplete or malformed ones are
 * turned down. Round trips cover a lone source value and a full answer pair. Literal texts pin the
 * wire form as well, since a writer and a reader that changed together would still pass a round
 * trip.
 */
#include "mirror_wire.h"

#include <gtest/gtest.h>

namespace sondar::mirror_wire {
namespace {

TEST(MirrorWire, SourceRoundTrips) {
  // Includes both ends of the accepted port range, 1 and 65535, and an IPv6 address with a dotted
  // IPv4 tail.
  const Source cases[] = {
      {UDP, "198.51.100.7", 40000},    {TCP, "2001:db8::1", 5062},   {TLS, "127.0.0.1", 1},
      {UDP, "::ffff:10.0.0.1", 65535}, {TLS, "fe80::1:2:3:4", 5061},
  };
  for (const Source& s : cases) {
    std::string value = source_value(s);
    EXPECT_EQ(parse_source_value(value), (SeenSource{std::string(s.transport), std::string(s.address), s.port}))
        << s.address;
    // As the header of an answer, among others and in any case.
    EXPECT_EQ(source_of("Via: x\r\nx-kelvaro-source: " + value + "\r\n\r\n")->address, s.address);
  }
  // The form others hold to: Base64 of "udp 198.51.100.7 40000".
  EXPECT_EQ(source_value({UDP, "198.51.100.7", 40000}), "dWRwIDE5OC41MS4xMDAuNyA0MDAwMA==");
}

TEST(MirrorWire, MalformedSourcesAreRefused) {
  const char* cases[] = {
      "",
      "udp 127.0.0.1",                                            // no port
      "udp 127.0.0.1 5060 x",                                     // a fourth part
      "udp  127.0.0.1 5060",                                      // an empty part
      "sctp 127.0.0.1 5060",                                      // unknown transport
      "UDP 127.0.0.1 5060",                                       // names are lower case
      "udp 127.0.0.1 0",                                          // port 0
      "udp 127.0.0.1 65536",                                      // port too large
      "udp 127.0.0.1 +5",                                         // a sign
      "udp host.example 5060",                                    // a name, not an address
      "udp [2001:db8::1] 5060",                                   // brackets
      "udp 1111111111111111111111111111111111111111111111 5060",  // longer than any address
  };
  // Each text is encoded first, so the refusal comes from its fields and not from broken Base64.
  for (const char* text : cases) EXPECT_FALSE(parse_source_value(sondar::base64_encode(text))) << text;
  // 132 characters, still whole groups of four, but past MAX_SOURCE_VALUE and so refused before
  // decoding.
  EXPECT_FALSE(parse_source_value(std::string(MAX_SOURCE_VALUE + 4, 'A')));
  EXPECT_FALSE(source_of("Server: KelvaroDaemon\r\n\r\n"));
}

TEST(MirrorWire, AnswerPairRoundTrips) {
  // The Content-Length in here belongs to the request. It travels encoded in the first answer's
  // body, so it cannot be mistaken for the answer's own.
  const std::string head = "INVITE sip:a@192.0.2.1 SIP/2.0\r\nCall-ID: c\r\nContent-Length: 5\r\n\r\n";
  const Source source{TLS, "2001:db8::7", 5061};
  // The empty body checks that the second answer still counts as whole, with a length of 0 and
  // nothing after the empty line.
  for (std::string_view body : {std::string_view("v=0\r\n"), std::string_view()}) {
    // Text already in the string shows that the pair is appended and that the returned size leaves
    // out what stood before.
    std::string out = "before";
    size_t first = append_answer_pair(out, head, body, source, [](std::string& o) { o += "Call-ID: c\r\n"; });
    // Cut from a string_view on purpose: out.substr(6) would make a temporary string, and the
    // answers' views would dangle.
    std::vector<Answer> answers = read_answers(std::string_view(out).substr(6));
    // An ASSERT, because the lines below index both answers.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].size, first);
    EXPECT_EQ(answers[0].code, HEAD_STATUS.code);
    EXPECT_EQ(answers[1].code, BODY_STATUS.code);
    EXPECT_EQ(out.substr(6, 20), "SIP/2.0 100 Trying\r\n");
    for (const Answer& a : answers) {
      EXPECT_EQ(a.header_block.substr(0, 12), "Call-ID: c\r\n");
      EXPECT_TRUE(names_daemon(a.header_block));
      EXPECT_EQ(source_of(a.header_block), (SeenSource{"tls", "2001:db8::7", 5061}));
    }
    EXPECT_EQ(answers[0].part(), head);
    EXPECT_EQ(answers[1].part(), body);
    EXPECT_EQ(mirrored(answers), head + std::string(body));
  }
}

TEST(MirrorWire, OnlyWholeAnswersAreRead) {
  // Uses the compact header name "l"; its 4 counts the Base64 characters "YWJj", not the 3 bytes
  // they decode to.
  const std::string whole = "SIP/2.0 500 Mirrored\r\nl: 4\r\n\r\nYWJj";
  const std::string cases[] = {
      "",
      whole.substr(0, whole.size() - 1),        // body cut short
      whole.substr(0, whole.find("\r\n\r\n")),  // no empty line yet
      "SIP/2.0 5x0 Mirrored\r\nl: 0\r\n\r\n",   // no status code
      "HTTP/1.1 200 OK\r\nl: 0\r\n\r\n",        // not SIP
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_answer(text)) << text;
  const std::string stream = whole + "SIP/2.0";  // the answer's views point into it
  auto a = read_answer(stream);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, whole.size());
  EXPECT_EQ(a->part(), "abc");
  // The unfinished third answer ends the reading without losing the two before it. The joined
  // string is a temporary that lives to the end of this statement, long enough for the count.
  EXPECT_EQ(read_answers(whole + whole + "SIP/2.0 100").size(), 2u);
}

TEST(MirrorWire, DaemonNamedAnywhereInAnyCase) {
  EXPECT_TRUE(names_daemon("server: kelvarodaemon\r\n\r\n"));
  // The text sits inside another header's value and still counts, as the search covers the whole
  // block and not header by header.
  EXPECT_TRUE(names_daemon("X-Note: our Server: KelvaroDaemon build 7\r\n\r\n"));
  EXPECT_FALSE(names_daemon("Server: Kelvaro\r\n\r\n"));
}

}  // namespace
}  // namespace sondar::mirror_wire
