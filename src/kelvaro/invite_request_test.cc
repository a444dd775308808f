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

namespace kelvaro {
namespace {

struct RequestFixture : ::testing::Test {
  std::ostringstream out, err;
  Console console{out, err};

  std::string build(Transport transport, const std::string& local_ip, const std::string& server_ip = "192.0.2.1",
                    const std::string& server_port = "5060", const std::string& local_port = "5060") {
    // Giving the local address skips the route lookup: no network needed.
    InviteRequest r(console, server_ip, server_port, transport, local_port, local_ip);
    return r.request();
  }
};

TEST_F(RequestFixture, LayoutForBothTransports) {
  for (Transport transport : TRANSPORTS) {
    const std::string label(transport_label(transport));
    SCOPED_TRACE(label);
    std::string text = build(transport, "192.168.1.10");
    // Every line ends with CR LF; exactly one empty line, before the body.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
    size_t blank = text.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(text.find("\r\n\r\n", blank + 1), std::string::npos);

    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.size() - 1));
    ASSERT_EQ(lines.size(), 24u);
    const std::string patterns[] = {
        "INVITE sip:kelvaro-daemon@192\\.0\\.2\\.1:5060 SIP/2\\.0",
        "Via: SIP/2\\.0/" + label + " 192\\.168\\.1\\.10:5060;rport;branch=z9hG4bK[a-hjkmnp-z0-9]{8}",
        "Max-Forwards: 5",
        "To: <sip:kelvaro-daemon@192\\.0\\.2\\.1:5060>",
        "From: \"Kelvaro\" <sip:kelvaro@" + std::regex_replace(sondar_config::FromDomain, std::regex("\\."), "\\.") +
            ">;tag=[a-hjkmnp-z0-9]{8}",
        "Call-ID: [a-hjkmnp-z0-9]{10}@192\\.168\\.1\\.10",
        "CSeq: (0|[1-9][0-9]{0,2}) INVITE",
        "Contact: <sip:0123@192\\.168\\.1\\.10:5060;transport=" + std::string(transport_name(transport)) + ">",
        "Allow: INVITE",
        "Content-Type: application/sdp",
        "Content-Length: 250",
        "",
        "v=[0-9]",
        "o=[a-hjkmnp-z0-9]{8} [0-9]{8} [0-9]{7} IN IP4 192\\.168\\.1\\.10",
        "s=-",
        "c=IN IP4 192\\.168\\.1\\.10",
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
  for (const std::string ip : {"1.2.3.4", "10.0.0.1", "192.168.1.10", "255.255.255.255"}) {
    std::string text = build(Transport::Udp, ip);
    size_t body = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(text.size() - body, 226 + 2 * ip.size()) << ip;
    EXPECT_NE(text.find("Content-Length: " + std::to_string(226 + 2 * ip.size()) + "\r\n"), std::string::npos);
  }
}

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
  const std::regex fields(
      "branch=z9hG4bK(\\w{8})\r\n[\\s\\S]*tag=(\\w{8})\r\nCall-ID: (\\w{10})@[\\s\\S]*CSeq: (\\d+) [\\s\\S]*"
      "v=(\\d)\r\no=(\\w{8}) (\\d{8}) (\\d{7}) [\\s\\S]*m=audio (\\d{4}) ");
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
  EXPECT_GT(cseqs.size(), 900u);  // 3000 draws from 999 values leave few gaps
}

TEST(RandomTokens, Shapes) {
  EXPECT_EQ(tokens::random_string().size(), 6u);
  EXPECT_EQ(tokens::random_string(3, "x"), "xxx");
  EXPECT_EQ(tokens::tag().size(), 8u);
  EXPECT_EQ(tokens::branch().size(), 15u);
  EXPECT_EQ(tokens::branch().rfind("z9hG4bK", 0), 0u);
  EXPECT_EQ(tokens::call_id().size(), 10u);
}

}  // namespace
}  // namespace kelvaro
