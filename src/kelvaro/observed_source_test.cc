/*
 * Feeds hand-written header blocks to read_observed_source and hand-filled sources to public_view
 * and merge, without a daemon. The first test goes through well-formed and broken headers in a
 * table. The second changes one source step by step, so its later checks depend on the assignments
 * before them.
 */
#include "observed_source.h"

#include <gtest/gtest.h>

#include "base64/base64.h"

namespace kelvaro {
namespace {

// Builds the daemon's header with the plain text in Base64, so a case can hand in malformed text
// inside a valid encoding.
std::string source_header(const std::string& text) {
  return "X-Kelvaro-Source: " + sondar::base64_encode(text) + "\r\n";
}

// Here rport= stands before received= with branch= between them, so the reader must not rely on
// their order.
const std::string VIA = "Via: SIP/2.0/UDP 10.0.0.2:5060;rport=40000;branch=z9hG4bKabc;received=198.18.100.1\r\n";

// Values from outside: whatever is absent, malformed or oversized is unknown,
// and the rest is still read.
TEST(ObservedSource, ReadsOrLeavesUnknown) {
  using O = std::optional<std::string>;
  using P = std::optional<unsigned short>;
  using T = std::optional<Transport>;
  // Empty braces mean that the field has to be unknown. The port 65536 is one more than a 16-bit
  // port can hold, and 5000 characters exceed the reader's limit of 1024. The case with a NUL
  // gives its length of 16 explicitly, as the string would otherwise end at the NUL.
  struct Case {
    const char* name;
    std::string block;
    T transport;
    O address;
    P port;
    O received;
    P rport;
  } cases[] = {
      {"both", "SIP/2.0 100\r\n" + VIA + "Server: KelvaroDaemon\r\n" + source_header("udp 198.18.100.1 40000") + "\r\n",
       Transport::Udp, "198.18.100.1", 40000, "198.18.100.1", 40000},
      {"ipv6 and compact via", "v: SIP/2.0/TCP h;received=2001:db8::1;rport=5\r\n" + source_header("tcp 2001:db8::1 5"),
       Transport::Tcp, "2001:db8::1", 5, "2001:db8::1", 5},
      {"nothing", "Server: KelvaroDaemon\r\n\r\n", {}, {}, {}, {}, {}},
      {"header case and blanks",
       "x-kelvaro-source:   " + sondar::base64_encode("udp 192.0.2.7 9") + "  \r\n",
       Transport::Udp,
       "192.0.2.7",
       9,
       {},
       {}},
      {"bad transport", source_header("sctp 192.0.2.7 9"), {}, {}, {}, {}, {}},
      {"upper-case transport", source_header("UDP 192.0.2.7 9"), {}, {}, {}, {}, {}},
      {"host name", source_header("udp example.org 9"), {}, {}, {}, {}, {}},
      {"port zero", source_header("udp 192.0.2.7 0"), {}, {}, {}, {}, {}},
      {"port too big", source_header("udp 192.0.2.7 65536"), {}, {}, {}, {}, {}},
      {"port with sign", source_header("udp 192.0.2.7 +9"), {}, {}, {}, {}, {}},
      {"two blanks", source_header("udp  192.0.2.7 9"), {}, {}, {}, {}, {}},
      {"extra field", source_header("udp 192.0.2.7 9 x"), {}, {}, {}, {}, {}},
      {"not base64 at all", "X-Kelvaro-Source: udp 192.0.2.7 9\r\n", {}, {}, {}, {}, {}},
      {"nul inside", source_header(std::string("udp 192.0.2.7\0 9", 16)), {}, {}, {}, {}, {}},
      {"oversized source", "X-Kelvaro-Source: " + std::string(5000, 'A') + "\r\n", {}, {}, {}, {}, {}},
      {"oversized via",
       "Via: SIP/2.0/UDP h;received=192.0.2.7;x=" + std::string(5000, 'y') + "\r\n",
       {},
       {},
       {},
       {},
       {}},
      {"bad received, good rport", "Via: SIP/2.0/UDP h;received=999.1.1.1;rport=77\r\n", {}, {}, {}, {}, 77},
      {"rport without value", "Via: SIP/2.0/UDP h;rport;received=192.0.2.7\r\n", {}, {}, {}, "192.0.2.7", {}},
      {"rport junk", "Via: SIP/2.0/UDP h;rport=7x;received=\r\n", {}, {}, {}, {}, {}},
      {"second via value ignored",
       "Via: SIP/2.0/UDP h;branch=1, SIP/2.0/UDP g;received=192.0.2.7\r\n",
       {},
       {},
       {},
       {},
       {}},
      {"separators quoted in a value",
       "Via: SIP/2.0/UDP h;x=\"a,b;received=1.2.3.4\";received=192.0.2.7\r\n",
       {},
       {},
       {},
       "192.0.2.7",
       {}},
      {"only first via line", "Via: SIP/2.0/UDP h\r\nVia: SIP/2.0/UDP g;received=192.0.2.7\r\n", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedSource s = read_observed_source(c.block);
    // All five fields are compared in each case, so a bad received= must not cost a good rport=,
    // and a rejected daemon header must leave no part of itself behind.
    EXPECT_EQ(s.transport, c.transport);
    EXPECT_EQ(s.address, c.address);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.via_received, c.received);
    EXPECT_EQ(s.via_rport, c.rport);
  }
}

TEST(ObservedSource, PublicViewFacts) {
  ObservedSource s;
  s.transport = Transport::Udp;
  s.address = "198.18.100.1";
  s.port = 40000;
  s.via_received = "198.18.100.1";
  s.via_rport = 40000;
  PublicView v = public_view(s, Transport::Udp, "10.0.0.2", 5060);
  EXPECT_EQ(v.public_address, "198.18.100.1");
  EXPECT_EQ(v.nat, true);
  EXPECT_EQ(v.port_kept, false);
  EXPECT_EQ(v.received_rewritten, false);

  // No NAT, port kept; a received= rewritten on the way back is noticed.
  s.address = "10.0.0.2";
  s.port = 5060;
  s.via_received = "10.0.0.2";
  s.via_rport = 5060;
  v = public_view(s, Transport::Udp, "10.0.0.2", 5060);
  EXPECT_EQ(v.nat, false);
  EXPECT_EQ(v.port_kept, true);
  EXPECT_EQ(v.received_rewritten, false);
  // Only the address is altered; rport= still agrees at 5060, so the address alone must raise the
  // flag.
  s.via_received = "192.168.1.1";
  EXPECT_EQ(public_view(s, Transport::Udp, "10.0.0.2", 5060).received_rewritten, true);

  // A header naming the other transport, or none at all, says nothing.
  EXPECT_FALSE(public_view(s, Transport::Tcp, "10.0.0.2", 5060).public_address);
  PublicView none = public_view(ObservedSource{}, Transport::Udp, "10.0.0.2", 5060);
  // Tests whether the optionals hold anything, so a nat that is known to be false would fail here
  // just like a true one.
  EXPECT_FALSE(none.public_address || none.nat || none.port_kept || none.received_rewritten);

  // The first response counts; the second fills only what the first lacks.
  ObservedSource first, second = s;
  // The first response knows only rport 1, while s holds 5060: the 1 must survive, and the address
  // must come from s.
  first.via_rport = 1;
  ObservedSource m = merge(first, second);
  EXPECT_EQ(m.address, s.address);
  EXPECT_EQ(m.via_rport, 1);
}

}  // namespace
}  // namespace kelvaro
