#include "sip_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

// The fields of a line as "name=value" after the header name.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  for (const Field& f : parse_line(line).fields)
    if (f.name != "name") out.push_back(f.name + "=" + f.value);
  return out;
}

TEST(SipFields, HeaderValuesTakenApart) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view line;
    V want;
  } cases[] = {
      {"Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1;rport",
       {"protocol=SIP/2.0/UDP", "sent_by.host=10.0.0.2", "sent_by.port=5060", "param.branch=z9hG4bK1", "param.rport="}},
      {"Via: SIP / 2.0 / TCP [2001:db8::2]:5060 ; x=\"a;b\" , SIP/2.0/UDP h",
       {"protocol=SIP/2.0/TCP", "sent_by.host=2001:db8::2", "sent_by.port=5060", "param.x=\"a;b\"",
        "more=SIP/2.0/UDP h"}},
      // A bare IPv6 address, as a router may write it, is all host: its last group is no port.
      {"Via: SIP/2.0/UDP 2001:db8::2;received=2001:db8::9",
       {"protocol=SIP/2.0/UDP", "sent_by.host=2001:db8::2", "param.received=2001:db8::9"}},
      {"Contact: \"A;b\" <sip:a@[2001:db8::2]:5062;transport=tcp>;expires=60",
       {"display=\"A;b\"", "uri.scheme=sip", "uri.user=a", "uri.host=2001:db8::2", "uri.port=5062",
        "uri.param.transport=tcp", "param.expires=60"}},
      {"To: sip:b@h;tag=7, <sip:c@h>", {"uri.scheme=sip", "uri.host=h", "uri.user=b", "param.tag=7", "more=<sip:c@h>"}},
      // A '<' among the parameters does not make the value a name-addr.
      {"To: sip:b@h;x=<y>", {"uri.scheme=sip", "uri.host=h", "uri.user=b", "param.x=<y>"}},
  };
  for (const auto& c : cases) {
    V got = fields_of(c.line);
    std::sort(got.begin(), got.end());
    V want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.line;
  }
}

}  // namespace
}  // namespace kelvaro
