#include "rewrite_classifier.h"

#include <sstream>

#include <gtest/gtest.h>

#include "invite_request.h"

namespace kelvaro {
namespace {

const std::string LOCAL = "10.0.0.2";
const std::string PUBLIC = "198.18.100.1";

std::string probe_request(Transport transport) {
  std::ostringstream out, err;
  Console console{out, err};
  return InviteRequest(console, "198.18.100.2", "5060", transport, "5060", LOCAL).request();
}

std::string replace_in_line(std::string text, const std::string& line_start, const std::string& from,
                            const std::string& to) {
  size_t line = text.find(line_start);
  size_t end = text.find("\r\n", line);
  size_t at = text.find(from, line);
  if (line == std::string::npos || at == std::string::npos || at > end) {
    ADD_FAILURE() << line_start << " " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// The kernel's SIP helper: the local address replaced by the public one in
// Via, Contact, o= and c= (UDP), and the Content-Length fitted to the body.
std::string as_the_kernel_rewrites(const std::string& request, bool via_and_contact) {
  std::string r = request;
  if (via_and_contact) {
    r = replace_in_line(r, "Via:", LOCAL, PUBLIC);
    r = replace_in_line(r, "Contact:", LOCAL, PUBLIC);
  }
  r = replace_in_line(r, "o=", LOCAL, PUBLIC);
  r = replace_in_line(r, "c=", LOCAL, PUBLIC);
  size_t body = r.find("\r\n\r\n") + 4;
  return replace_in_line(r, "Content-Length:", "242", std::to_string(r.size() - body));
}

struct Expect {
  std::string note;
  LineRole role;
  ChangeKind kind;
};

void expect_changes(const std::vector<ClassifiedHunk>& hunks, const std::vector<Expect>& expected) {
  std::vector<Expect> got;
  for (const auto& h : hunks)
    for (const auto& c : h.changes) got.push_back({h.note, c.role, c.kind});
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].note, expected[i].note) << i;
    EXPECT_EQ(role_name(got[i].role), std::string(role_name(expected[i].role))) << i;
    EXPECT_EQ(kind_name(got[i].kind), std::string(kind_name(expected[i].kind))) << i;
  }
}

TEST(RewriteClassifier, KernelHelperRewrites) {
  std::string udp = probe_request(Transport::Udp);
  auto hunks = classify_rewrites(to_line_list(udp), to_line_list(as_the_kernel_rewrites(udp, true)), LOCAL, PUBLIC);
  expect_changes(hunks, {{"2c2", LineRole::Via, ChangeKind::PrivateToPublic},
                         {"8c8", LineRole::Contact, ChangeKind::PrivateToPublic},
                         {"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
                         {"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
                         {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic}});
  EXPECT_EQ(hunks[0].changes[0].replaced_by, PUBLIC);
  EXPECT_FALSE(hunks[0].changes[0].port_changed);
  EXPECT_EQ(meaning(hunks[4].changes[0]),
            "The router replaces your phone's address in the SDP: audio may go one way or be lost.");

  std::string tcp = probe_request(Transport::Tcp);
  expect_changes(classify_rewrites(to_line_list(tcp), to_line_list(as_the_kernel_rewrites(tcp, false)), LOCAL, PUBLIC),
                 {{"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
                  {"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
                  {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic}});
}

TEST(RewriteClassifier, OtherChanges) {
  const std::string request = probe_request(Transport::Udp);
  struct Case {
    const char* name;
    std::string mirror;
    std::optional<std::string> public_address;
    std::vector<Expect> expected;
  } cases[] = {
      {"address and port, public unknown",
       replace_in_line(request, "Via:", LOCAL + ":5060", "203.0.113.5:40000"),
       std::nullopt,
       {{"2c2", LineRole::Via, ChangeKind::AddressReplaced}}},
      {"address other than the public one",
       replace_in_line(request, "c=", LOCAL, "192.168.77.1"),
       PUBLIC,
       {{"16c16", LineRole::SdpConnection, ChangeKind::AddressReplaced}}},
      {"port only",
       replace_in_line(request, "Contact:", ":5060", ":5999"),
       PUBLIC,
       {{"8c8", LineRole::Contact, ChangeKind::PortChanged}}},
      {"media port",
       replace_in_line(request, "m=audio", "m=audio ", "m=audio 1"),
       PUBLIC,
       {{"18c18", LineRole::SdpMedia, ChangeKind::PortChanged}}},
      {"number outside any port",
       replace_in_line(request, "Max-Forwards:", "5", "4"),
       PUBLIC,
       {{"3c3", LineRole::MaxForwards, ChangeKind::Unknown}}},
      {"length alone is no correction",
       replace_in_line(request, "Content-Length:", "242", "243"),
       PUBLIC,
       {{"11c11", LineRole::ContentLength, ChangeKind::Unknown}}},
      {"header added",
       replace_in_line(request, "Allow:", "Allow", "Record-Route: <sip:x>\r\nAllow"),
       PUBLIC,
       {{"8a9", LineRole::Added, ChangeKind::Unknown}}},
      {"header removed",
       replace_in_line(request, "Allow:", "Allow: INVITE\r\n", ""),
       PUBLIC,
       {{"9d8", LineRole::Removed, ChangeKind::Unknown}}},
      {"header replaced by another",
       replace_in_line(request, "Allow:", "Allow: INVITE", "Supported: x"),
       PUBLIC,
       {{"9c9", LineRole::Removed, ChangeKind::Unknown}, {"9c9", LineRole::Added, ChangeKind::Unknown}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_changes(classify_rewrites(to_line_list(request), to_line_list(c.mirror), LOCAL, c.public_address),
                   c.expected);
  }
}

}  // namespace
}  // namespace kelvaro
