/*
 * Runs the value readers over tables of literal texts and compares the views they return with the
 * exact text expected. Refused inputs stand in the same table or in a loop of their own. In the
 * table loops an ASSERT checks the optional before it is dereferenced, so a wrong refusal ends
 * that test instead of reading an empty result.
 */
#include "sip/sip_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sondar::sip {
namespace {

// Copies each part into a string, so EXPECT_EQ can compare whole vectors: number, order and empty
// parts all count.
std::vector<std::string> parts(std::string_view text, char sep, bool brackets) {
  std::vector<std::string> out;
  PartReader reader(text, sep, brackets);
  while (auto part = reader.next()) out.emplace_back(*part);
  return out;
}

// A URI with a ',' between '<' and '>' is read both ways: kept whole with brackets on, cut into
// "<sip:a" and "b@h>" with them off. "a,,b," has three separators and so four parts, the last one
// empty.
TEST(SipValues, PartsSplitOutsideQuotesAndOptionallyBrackets) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    char sep;
    bool brackets;
    V want;
  } cases[] = {
      {"a, b,c", ',', false, {"a", " b", "c"}},
      {"", ',', false, {""}},
      {"a,,b,", ',', false, {"a", "", "b", ""}},
      {R"(x="a,b", y)", ',', false, {R"(x="a,b")", " y"}},
      {R"(x="a\",b", y)", ',', false, {R"(x="a\",b")", " y"}},  // an escaped quote does not end the string
      {"a;b=\"c;d\";e", ';', false, {"a", "b=\"c;d\"", "e"}},
      {"<sip:a,b@h;lr>;x, <sip:c>", ',', true, {"<sip:a,b@h;lr>;x", " <sip:c>"}},
      {"<sip:a,b@h>", ',', false, {"<sip:a", "b@h>"}},
      {"\"B, <x>\" <sip:b@h>, sip:c", ',', true, {"\"B, <x>\" <sip:b@h>", " sip:c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.text, c.sep, c.brackets), c.want) << c.text;
}

TEST(SipValues, ParamsKeepTheirPlaceForAWriter) {
  // "h;a=1; B = \"x;y\" ;;c" : offsets index the whole text.
  std::string_view text = "h;a=1; B = \"x;y\" ;;c\r\n ;d=";
  // `raw` is the untrimmed slice from begin to end, blanks and line folds included, while name and
  // value are trimmed. The ';' that count stand at 1, 5, 17, 18 and 23; the one at 13 is inside
  // the quotes.
  struct Want {
    std::string_view name, value;
    bool has_value;
    std::string_view raw;
  } want[] = {
      {"a", "1", true, "a=1"}, {"B", "\"x;y\"", true, " B = \"x;y\" "}, {"", "", false, ""}, {"c", "", false, "c\r\n "},
      {"d", "", true, "d="},
  };
  ParamReader reader(text, text.find(';'));
  for (const auto& w : want) {
    auto p = reader.next();
    ASSERT_TRUE(p) << w.raw;
    EXPECT_EQ(p->name, w.name);
    EXPECT_EQ(p->value, w.value);
    EXPECT_EQ(p->has_value, w.has_value);
    EXPECT_EQ(text.substr(p->begin, p->end - p->begin), w.raw);
    EXPECT_EQ(text[p->begin - 1], ';');
  }
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(ParamReader("h", std::string_view::npos).next());
  // The 1 is the offset of the first ';'. "b" finds "B", but "x" finds nothing because it occurs
  // only inside a quoted value.
  EXPECT_EQ(find_param(text, 1, "b")->value, "\"x;y\"");
  EXPECT_FALSE(find_param(text, 1, "x"));
}

TEST(SipValues, HostPort) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host;
    int port;  // -1: none
  } cases[] = {
      {"example.com", true, "example.com", -1},
      {"example.com.:5060", true, "example.com.", 5060},
      {" a-b.c:0 ", true, "a-b.c", 0},
      {"192.0.2.1:65535", true, "192.0.2.1", 65535},
      {"[2001:db8::1]:5061", true, "2001:db8::1", 5061},
      {"[::1]", true, "::1", -1},
      {"[::ffff:192.0.2.1]:1", true, "::ffff:192.0.2.1", 1},
      {"2001:db8::1", true, "2001:db8::1", -1},  // bare, as in received=
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", -1},
      {"", false, "", -1},
      {":5060", false, "", -1},
      {"host:", false, "", -1},
      {"host:65536", false, "", -1},
      {"host:50x", false, "", -1},
      {"host :5060", false, "", -1},
      {"[::1", false, "", -1},
      {"[::1]x", false, "", -1},
      {"[::1]:", false, "", -1},
      {"[]:5060", false, "", -1},
      {"[example.com]", false, "", -1},
      {"[192.0.2.1]", false, "", -1},
      {"1:2:3:4:5:6:7:8:9", false, "", -1},
      {"1::2::3", false, "", -1},
      {"2001:db8:::1", false, "", -1},
      {"12345::1", false, "", -1},
      {"192.0.2.256", false, "", -1},
      {"192.0.2", false, "", -1},
      {"-a.com", false, "", -1},
      {"a..com", false, "", -1},
      {"a_b.com", false, "", -1},
  };
  for (const auto& c : cases) {
    auto hp = parse_host_port(c.text);
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    // Widened to int so that "none" stays apart from real ports: -1 in uint16_t would be 65535,
    // which the table uses.
    EXPECT_EQ(hp->port ? int{*hp->port} : -1, c.port) << c.text;
  }
}

// parse_host_port() refuses "[::1" and "h:", but here both give a result. `{}` means that no ':'
// was taken as the port's separator, "" that one was, with nothing after it.
TEST(SipValues, HostPortSplitWithoutJudging) {
  struct Case {
    std::string_view text, host;
    std::optional<std::string_view> port;
  } cases[] = {
      {" h : 50 ", "h", "50"},
      {"h:", "h", ""},
      {"[::1] : 7", "::1", "7"},
      {"[::1", "[::1", {}},
      {"2001:db8::1", "2001:db8::1", {}},  // the last group of a bare IPv6 address is no port
  };
  for (const auto& c : cases) {
    auto hp = split_host_port(c.text);
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST(SipValues, Via) {
  struct Case {
    std::string_view value, protocol, version, transport, sent_by, params;
  } cases[] = {
      {"SIP/2.0/UDP h:5060;branch=z9hG4bK1", "SIP", "2.0", "UDP", "h:5060", ";branch=z9hG4bK1"},
      {" SIP / 2.0 / TCP\t[2001:db8::1]:5060 ", "SIP", "2.0", "TCP", "[2001:db8::1]:5060", ""},
      {"SIP\r\n /2.0/\r\n UDP\r\n h ;x=\"a;b\"", "SIP", "2.0", "UDP", "h", ";x=\"a;b\""},
      {"sip/3.0/x-y h", "sip", "3.0", "x-y", "h", ""},
  };
  // In "SIP/2.0/UDPh" the transport token runs to the end, leaving no gap and no sent-by;
  // "SIP/2.0/UDP ;branch=1" has the gap but an empty sent-by.
  for (std::string_view refused :
       {"SIP/2.0/UDP", "SIP/2.0/UDP ;branch=1", "SIP/2.0/UDPh", "SIP/2.0 UDP h", "SIP//UDP h", "/2.0/UDP h", ""})
    EXPECT_FALSE(parse_via(refused)) << refused;
  for (const auto& c : cases) {
    auto via = parse_via(c.value);
    ASSERT_TRUE(via) << c.value;
    EXPECT_EQ(via->protocol, c.protocol);
    EXPECT_EQ(via->version, c.version);
    EXPECT_EQ(via->transport, c.transport);
    EXPECT_EQ(via->sent_by, c.sent_by) << c.value;
    // substr() throws on npos, so a value without parameters is compared as "".
    EXPECT_EQ(via->params == std::string_view::npos ? "" : c.value.substr(via->params), c.params) << c.value;
  }
}

// `after` is the text from `end` on. That starts right past the '>', so the "Bob Smith" row keeps
// its trailing blank.
TEST(SipValues, NameAddr) {
  struct Case {
    std::string_view value, display, uri, after;
  } cases[] = {
      {"<sip:a@h>;tag=1", "", "sip:a@h", ";tag=1"},
      {"\"B <x>; y\" <sip:b@h;lr>;tag=2", "\"B <x>; y\"", "sip:b@h;lr", ";tag=2"},
      {"Bob Smith < sip:b@h > ", "Bob Smith", "sip:b@h", " "},
      {"sip:a@h;tag=3", "", "sip:a@h", ";tag=3"},
      {"sip:a@h, <sip:c@h>", "sip:a@h,", "sip:c@h", ""},  // one value: lists are split first
      {"Bell, Alexander <sip:b@h>", "Bell, Alexander", "sip:b@h", ""},
      {"sip:a@h,b;tag=1", "", "sip:a@h", ",b;tag=1"},
      {"sip:a@h;x=<y>", "", "sip:a@h", ";x=<y>"},  // a '<' after the parameters begin is no address
      {"*", "", "*", ""},
  };
  EXPECT_FALSE(parse_name_addr("\"B\" <sip:b@h"));
  for (const auto& c : cases) {
    auto na = parse_name_addr(c.value);
    ASSERT_TRUE(na) << c.value;
    EXPECT_EQ(na->display, c.display) << c.value;
    EXPECT_EQ(na->uri, c.uri) << c.value;
    EXPECT_EQ(c.value.substr(na->end), c.after) << c.value;
  }
}

TEST(SipValues, CSeq) {
  struct Case {
    std::string_view value;
    uint32_t number;
    std::string_view method;
  } cases[] = {
      {"1 INVITE", 1, "INVITE"},
      {"0002147483647\t\r\n OPTIONS", 2147483647, "OPTIONS"},
  };
  // 2147483648 is 2^31, the first number refused, and the long row of nines overflows uint64_t. "1
  // " is trimmed to "1" and then lacks a method; "1 INV ITE" fails since a token holds no blank.
  for (std::string_view refused :
       {"2147483648 INVITE", "99999999999999999999999 INVITE", "1INVITE", "1 ", "INVITE", "-1 INVITE", "1 INV ITE"})
    EXPECT_FALSE(parse_cseq(refused)) << refused;
  for (const auto& c : cases) {
    auto cseq = parse_cseq(c.value);
    ASSERT_TRUE(cseq) << c.value;
    EXPECT_EQ(cseq->number, c.number);
    EXPECT_EQ(cseq->method, c.method);
  }
}

}  // namespace
}  // namespace sondar::sip
