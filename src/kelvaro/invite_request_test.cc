/*
 * Checks the INVITE text that InviteRequest draws on creation, with no network traffic: the
 * fixture's build() hands in a local address, so no lookup runs, and nothing is sent. The request
 * tests examine whole texts from build(): the layout line by line, the body length, the ports, the
 * spread of the random characters, and the self-check mark with the header set the daemon relies
 * on. Because the tokens differ on each run, the random fields are matched by pattern or collected
 * into sets. The last test calls the token functions directly.
 */
#include "invite_request.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "line_list.h"
#include "response_reader.h"
#include "sondar_config.h"
#include "random_tokens.h"
#include "selfmark/selfmark.h"

namespace kelvaro {
namespace {

// The streams stand before the console because members are built in the order they are declared,
// and the console is given both.
struct RequestFixture : ::testing::Test {
  std::ostringstream out, err;
  Console console{out, err};

  std::string build(Transport transport, const std::string& local_ip, const std::string& server_ip = "192.0.2.1",
                    const std::string& server_port = "5060", const std::string& local_port = "5060") {
    // Giving the local address skips the route lookup: no network needed.
    InviteRequest r(console, server_ip, server_port, transport, local_port, local_ip);
    // request() hands out a reference into r, so the text is copied into the return value before r
    // goes.
    return r.request();
  }
};

// Every line, for each transport and each family: IPv6 in brackets where a
// port follows (request URI, To, Via, Contact), bare in Call-ID and SDP.
TEST_F(RequestFixture, LayoutForBothTransportsAndFamilies) {
  struct Family {
    std::string local, server;                // as given
    std::string local_re, local_hostport_re;  // as written, as regular expressions
    std::string server_hostport_re, sdp_type, length;
  };
  const Family families[] = {
      {"192.168.1.10", "192.0.2.1", "192\\.168\\.1\\.10", "192\\.168\\.1\\.10:5060", "192\\.0\\.2\\.1:5060", "IP4",
       "250"},
      {"fd00:76::2", "2001:db8::1", "fd00:76::2", "\\[fd00:76::2\\]:5060", "\\[2001:db8::1\\]:5060", "IP6", "246"},
      {"fd00:76::2", "[2001:db8::1]", "fd00:76::2", "\\[fd00:76::2\\]:5060", "\\[2001:db8::1\\]:5060", "IP6", "246"},
  };
  for (const Family& f : families)
    for (Transport transport : TRANSPORTS) {
      const std::string label(transport_label(transport));
      SCOPED_TRACE(label + " " + f.local + " to " + f.server);
      std::string text = build(transport, f.local, f.server);
      // Every line ends with CR LF; exactly one empty line, before the body.
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
      EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
      // An extra lone CR or LF further down upsets this balance, which the check of the first line
      // end alone would not notice.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
      size_t blank = text.find("\r\n\r\n");
      ASSERT_NE(blank, std::string::npos);
      EXPECT_EQ(text.find("\r\n\r\n", blank + 1), std::string::npos);

      std::vector<std::string> lines;
      std::istringstream in(text);
      // getline removes the LF and substr the CR, so the separator line becomes an empty string
      // and matches the empty pattern.
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.size() - 1));
      // 11 header lines, the empty line and 12 body lines. This has to stop the test on a
      // mismatch, because the loop below uses the line index on the pattern array.
      ASSERT_EQ(lines.size(), 24u);
      const std::string patterns[] = {
          "INVITE sip:kelvaro-daemon@" + f.server_hostport_re + " SIP/2\\.0",
          "Via: SIP/2\\.0/" + label + " " + f.local_hostport_re + ";rport;branch=z9hG4bK[a-hjkmnp-z0-9]{8}",
          "Max-Forwards: 5",
          "To: <sip:kelvaro-daemon@" + f.server_hostport_re + ">",
          "From: \"Kelvaro\" <sip:kelvaro@" + std::regex_replace(sondar_config::FromDomain, std::regex("\\."), "\\.") +
              ">;tag=[a-hjkmnp-z0-9]{8}",
          "Call-ID: [a-hjkmnp-z0-9]{10}@" + f.local_re,
          "CSeq: (0|[1-9][0-9]{0,2}) INVITE",
          "Contact: <sip:0123@" + f.local_hostport_re + ";transport=" + std::string(transport_name(transport)) + ">",
          "Allow: INVITE",
          "Content-Type: application/sdp",
          "Content-Length: " + f.length,
          "",
          "v=[0-9]",
          "o=[a-hjkmnp-z0-9]{8} [0-9]{8} [0-9]{7} IN " + f.sdp_type + " " + f.local_re,
          "s=-",
          "c=IN " + f.sdp_type + " " + f.local_re,
          "t=0 0",
          "m=audio [1-9]{4} RTP/AVP 8 0 3 101",
          "a=rtpmap:8 PCMA/8000",
          "a=rtpmap:0 PCMU/8000",
          "a=rtpmap:3 GSM/8000",
          "a=rtpmap:101 telephone-event/8000",
          "a=fmtp:101 0-15",
          "a=ptime:20",
      };
      for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i + 1 << ": " << lines[i];
    }
}

TEST_F(RequestFixture, ContentLengthFollowsAddressLength) {
  for (const std::string ip :
       {"1.2.3.4", "10.0.0.1", "192.168.1.10", "255.255.255.255", "::1", "2001:db8:1234:5678:9abc:def0:1234:5678"}) {
    std::string text = build(Transport::Udp, ip);
    // The 4 skips the CR LF that ends the last header and the CR LF of the empty line, neither of
    // which Content-Length counts.
    size_t body = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(text.size() - body, 226 + 2 * ip.size()) << ip;
    EXPECT_NE(text.find("Content-Length: " + std::to_string(226 + 2 * ip.size()) + "\r\n"), std::string::npos);
  }
}

// The server port keeps its leading zero, as the text is written from the port's own text and not
// from its number. The host name is never resolved here, since the local address is given.
TEST_F(RequestFixture, PortsAreWrittenAsGiven) {
  std::string text = build(Transport::Tcp, "10.0.0.1", "sip.example.invalid", "05060", "7000");
  EXPECT_EQ(text.rfind("INVITE sip:kelvaro-daemon@sip.example.invalid:05060 SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(text.find("Via: SIP/2.0/TCP 10.0.0.1:7000;rport;"), std::string::npos);
  EXPECT_NE(text.find("Contact: <sip:0123@10.0.0.1:7000;transport=tcp>\r\n"), std::string::npos);
}

TEST_F(RequestFixture, EveryAlphabetCharacterTurnsUp) {
  // Collect the characters seen per field over many requests; each field must
  // cover its whole alphabet (and nothing else).
  const std::string tokens = "abcdefghjkmnpqrstuvwxyz0123456789";
  std::map<std::string, std::set<char>> seen;
  std::set<int> cseqs;
  // The gaps use [\s\S]* because a dot does not match line ends. \w is wider than the token
  // alphabet, so a stray capital or underscore still matches here and shows up later in the set
  // comparison.
  const std::regex fields(
      "branch=z9hG4bK(\\w{8})\r\n[\\s\\S]*tag=(\\w{8})\r\nCall-ID: (\\w{10})@[\\s\\S]*CSeq: (\\d+) [\\s\\S]*"
      "v=(\\d)\r\no=(\\w{8}) (\\d{8}) (\\d{7}) [\\s\\S]*m=audio (\\d{4}) ");
  // The index is the number of the capture group; entry 0 stays empty because group 0 is the whole
  // match.
  const char* names[] = {"", "branch", "tag", "callid", "cseq", "v", "o-user", "o-id", "o-version", "m-port"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = build(Transport::Udp, "10.0.0.1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, fields));
    for (int g = 1; g <= 9; ++g)
      for (char c : m[g].str()) seen[names[g]].insert(c);
    cseqs.insert(std::stoi(m[4].str()));
  }
  auto all = [](const std::string& s) { return std::set<char>(s.begin(), s.end()); };
  for (const char* f : {"branch", "tag", "callid", "o-user"}) EXPECT_EQ(seen[f], all(tokens)) << f;
  for (const char* f : {"v", "o-id", "o-version"}) EXPECT_EQ(seen[f], all("0123456789")) << f;
  EXPECT_EQ(seen["m-port"], all("123456789"));
  EXPECT_GE(*cseqs.begin(), 0);
  EXPECT_LE(*cseqs.rbegin(), 998);
  // If the draws are even, a value is missed with a chance of about e^-3, or 5 %, so some 950
  // distinct values are expected and 900 leaves room for chance.
  EXPECT_GT(cseqs.size(), 900u);  // 3000 draws from 999 values leave few gaps
}

TEST_F(RequestFixture, CarriesTheSelfCheckMarkAndTheProbesHeaderSet) {
  for (Transport transport : TRANSPORTS) {
    std::string text = build(transport, "192.168.1.10");
    // Nothing touches the text between seal() in build_request() and this check, so the verdict
    // must be Unchanged for every transport.
    EXPECT_EQ(sondar::selfmark::judge(text), sondar::selfmark::Verdict::Unchanged) << text;
    // The daemon tells added and removed header lines by this list.
    std::vector<std::string> names;
    // Starting 2 past the first CR LF and taking the distance between the two finds ends the slice
    // just behind the last header's CR LF. With finds at 40 and 300 it covers 42 up to 302.
    std::istringstream in(text.substr(text.find("\r\n") + 2, text.find("\r\n\r\n") - text.find("\r\n")));
    for (std::string l; std::getline(in, l) && l != "\r";) names.push_back(l.substr(0, l.find(':')));
    // With both ends given, equal also compares the lengths, so a missing, extra or reordered
    // header fails; a header added to build_request() must go into PROBE_HEADERS at the same
    // place.
    EXPECT_TRUE(std::equal(names.begin(), names.end(), sondar::selfmark::PROBE_HEADERS.begin(),
                           sondar::selfmark::PROBE_HEADERS.end()));
  }
}

TEST(RandomTokens, Shapes) {
  EXPECT_EQ(tokens::random_string().size(), 6u);
  EXPECT_EQ(tokens::random_string(3, "x"), "xxx");
  EXPECT_EQ(tokens::tag().size(), 8u);
  // 7 characters of the fixed prefix z9hG4bK, which RFC 3261 requires of a branch, and 8 random
  // ones.
  EXPECT_EQ(tokens::branch().size(), 15u);
  EXPECT_EQ(tokens::branch().rfind("z9hG4bK", 0), 0u);
  EXPECT_EQ(tokens::call_id().size(), 10u);
}

}  // namespace
}  // namespace kelvaro
