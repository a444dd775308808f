/*
 * Checks classify_rewrites by building the probe's own INVITE, editing a copy the way a router
 * would, and comparing the changes found with the expected ones. The helpers work on message text:
 * edit() alters one line, with_length() and fitted() set the Content-Length, and kernel_helper()
 * and framed_by_length() imitate a router's helper and the daemon's framing. expect_changes()
 * flattens the result to strings and compares them in order. The hunk notes in the tables, such as
 * 2c2, are line numbers in that request, so they hold only while its lines keep their order.
 */
#include "rewrite_classifier.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "invite_request.h"

namespace kelvaro {
namespace {

const std::string LOCAL = "10.0.0.2";
const std::string PUBLIC = "198.18.100.1";
const std::string SERVER = "198.18.100.2";
// Copies the three strings above and so must be defined after them, as initialization in a file
// follows the order of definition. The public port 40000 differs from the 5060 of the request, so
// a mapped port can be told from a kept one.
const Addresses ADDRESSES{LOCAL, SERVER, PUBLIC, 40000};

std::string probe_request(Transport transport) {
  std::ostringstream out, err;
  Console console{out, err};
  return InviteRequest(console, SERVER, "5060", transport, "5060", LOCAL).request();
}

// `text` with `from` replaced by `to` in the first line starting with `line_start`.
std::string edit(std::string text, const std::string& line_start, const std::string& from, const std::string& to) {
  // The line feed in front makes the search match at line starts. The first line has none before
  // it and is tried by starts_with when no later line fits.
  size_t line = text.find("\n" + line_start);
  line = line == std::string::npos ? (text.starts_with(line_start) ? 0 : line) : line + 1;
  size_t end = line == std::string::npos ? line : text.find("\r\n", line);
  size_t at = line == std::string::npos ? line : text.find(from, line);
  // A match beyond the end of the line belongs to another line and is refused; the test fails, but
  // the text comes back unchanged so that the remaining cases still run.
  if (at == std::string::npos || at > end) {
    ADD_FAILURE() << "no " << from << " in " << line_start;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// The 4 is the length of the "\r\n\r\n" that ends the head. The message must contain it, or the
// subtraction gives a meaningless size.
size_t body_size(const std::string& message) { return message.size() - message.find("\r\n\r\n") - 4; }

std::string with_length(std::string message, size_t length) {
  // "Content-Length: " has 16 characters, so at points to the number's first digit. The header
  // must still be spelled this way when the function is called.
  size_t at = message.find("Content-Length: ") + 16;
  return message.replace(at, message.find("\r\n", at) - at, std::to_string(length));
}

// One pass is enough: the number stands before the empty line, so changing its digits leaves the
// body size as measured.
std::string fitted(const std::string& message) { return with_length(message, body_size(message)); }

// The kernel's SIP helper: the local address replaced by the public one in
// Via, Contact, o= and c= (Via and Contact over UDP only), the Content-Length fitted.
std::string kernel_helper(const std::string& request, bool via_and_contact) {
  std::string r = request;
  if (via_and_contact) r = edit(edit(r, "Via:", LOCAL, PUBLIC), "Contact:", LOCAL, PUBLIC);
  r = edit(edit(r, "o=", LOCAL, PUBLIC), "c=", LOCAL, PUBLIC);
  return with_length(r, body_size(r));
}

// What the daemon mirrors over TCP: the head and as much body as Content-Length declares.
std::string framed_by_length(const std::string& message) {
  size_t body = message.find("\r\n\r\n") + 4;
  size_t at = message.find("Content-Length: ") + 16;
  // stoul stops at the line end after the digits. A body that has grown by 8 bytes under an old
  // Content-Length loses its last 8 here.
  return message.substr(0, body + std::stoul(message.substr(at)));
}

// The note is the hunk's heading; a change from message_changes belongs to no hunk and is expected
// with an empty note.
struct Expect {
  std::string note;
  LineRole role;
  ChangeKind kind;
  bool port_changed = false;
};

std::string show(const Expect& e) {
  return e.note + " " + role_name(e.role) + " " + kind_name(e.kind) + (e.port_changed ? " +port" : "");
}

// Order matters: changes come hunk by hunk, with the message-level ones last. Comparing strings
// lets a failure print both lists in readable form.
void expect_changes(const Rewrites& found, const std::vector<Expect>& expected) {
  std::vector<std::string> got, want;
  for (const auto& h : found.hunks)
    for (const auto& c : h.changes) got.push_back(show({h.note, c.role, c.kind, c.port_changed}));
  for (const auto& c : found.message_changes) got.push_back(show({"", c.role, c.kind, c.port_changed}));
  for (const auto& e : expected) want.push_back(show(e));
  EXPECT_EQ(got, want);
}

// The reference points into r. Callers that pass a temporary result copy the change or use it
// within the same expression; at() throws when there is no hunk, which fails the test.
const LineChange& first_change(const Rewrites& r) { return r.hunks.at(0).changes.at(0); }

TEST(RewriteClassifier, KernelHelperRewrites) {
  std::string udp = probe_request(Transport::Udp);
  Rewrites r = classify_rewrites(udp, kernel_helper(udp, true), ADDRESSES);
  expect_changes(r, {{"2c2", LineRole::Via, ChangeKind::PrivateToPublic},
                     {"8c8", LineRole::Contact, ChangeKind::PrivateToPublic},
                     {"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
                     {"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
                     {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic}});
  EXPECT_EQ(first_change(r).replaced_by, PUBLIC);
  EXPECT_EQ(meaning(r.hunks[4].changes[0]),
            "The router replaces your phone's address in the SDP: audio may go one way or be lost.");

  std::string tcp = probe_request(Transport::Tcp);
  expect_changes(classify_rewrites(tcp, kernel_helper(tcp, false), ADDRESSES),
                 {{"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
                  {"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
                  {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic}});
}

// Every kind, each from the way a router on the way produces it.
TEST(RewriteClassifier, EveryKindOfChange) {
  const std::string request = probe_request(Transport::Udp);
  // The Content-Length is left as it was, so the body is 8 bytes longer than declared.
  const std::string body_public = edit(edit(request, "o=", LOCAL, PUBLIC), "c=", LOCAL, PUBLIC);
  // The media port is read from the request; "m=audio " is 8 characters long and the port is taken
  // to have four digits.
  const std::string media_port = request.substr(request.find("m=audio ") + 8, 4);
  const std::string stripped = with_length(request.substr(0, request.find("\r\n\r\n") + 4), 0);
  struct Case {
    const char* name;
    std::string mirror;
    std::vector<Expect> expected;
    // Rows that leave this out use the common addresses; the first row gives its own, in which the
    // public address and port are unknown.
    Addresses addresses = ADDRESSES;
  } cases[] = {
      {"address and port, public address unknown",
       edit(request, "Via:", LOCAL + ":5060", "203.0.113.5:40000"),
       {{"2c2", LineRole::Via, ChangeKind::AddressReplaced, true}},
       {LOCAL, SERVER, std::nullopt, std::nullopt}},
      {"address other than the public one",
       edit(request, "c=", LOCAL, "10.9.9.9"),
       {{"16c16", LineRole::SdpConnection, ChangeKind::AddressReplaced}}},
      {"public address and the mapped port",
       edit(request, "Via:", LOCAL + ":5060", PUBLIC + ":40000"),
       {{"2c2", LineRole::Via, ChangeKind::PrivateToPublic, true}}},
      {"port only",
       edit(request, "Contact:", ":5060", ":5999"),
       {{"8c8", LineRole::Contact, ChangeKind::PortChanged, true}}},
      {"media port",
       edit(request, "m=audio", media_port, media_port == "1111" ? "2222" : "1111"),
       {{"18c18", LineRole::SdpMedia, ChangeKind::PortChanged, true}}},
      {"server's address in request line and To, port kept",
       edit(edit(request, "INVITE", SERVER, "172.16.20.20"), "To:", SERVER, "172.16.20.20"),
       {{"1c1", LineRole::RequestLine, ChangeKind::ServerAddressReplaced},
        {"4c4", LineRole::To, ChangeKind::ServerAddressReplaced}}},
      {"lower-case name hides no rewrite",
       edit(edit(request, "Via:", "Via", "via"), "via:", LOCAL, PUBLIC),
       {{"2c2", LineRole::Via, ChangeKind::PrivateToPublic}}},
      {"compact name hides no rewrite",
       edit(edit(request, "Contact:", "Contact", "m"), "m:", LOCAL, PUBLIC),
       {{"8c8", LineRole::Contact, ChangeKind::PrivateToPublic}}},
      {"compact name only",
       edit(request, "Content-Length:", "Content-Length", "l"),
       {{"11c11", LineRole::ContentLength, ChangeKind::NameForm}}},
      {"name case only",
       edit(request, "Call-ID:", "Call-ID", "CALL-ID"),
       {{"6c6", LineRole::CallId, ChangeKind::NameForm}}},
      {"white space only", edit(request, "Via:", "Via: ", "Via:   "), {{"2c2", LineRole::Via, ChangeKind::Whitespace}}},
      {"white space in the SDP",
       fitted(edit(request, "c=", "IN IP4 ", "IN IP4  ")),
       {{"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
        {"16c16", LineRole::SdpConnection, ChangeKind::Whitespace}}},
      {"proxy: Via and Record-Route added, Max-Forwards counted",
       edit(edit(request, "Via:", "Via:", "Via: SIP/2.0/UDP 172.16.20.1:5060;branch=z9hG4bKproxy1\r\nVia:"),
            "Max-Forwards:", "5", "4\r\nRecord-Route: <sip:172.16.20.1;lr>"),
       {{"1a2", LineRole::Added, ChangeKind::ProxyHeaderAdded},
        {"3c4,5", LineRole::MaxForwards, ChangeKind::MaxForwardsDecremented},
        {"3c4,5", LineRole::Added, ChangeKind::ProxyHeaderAdded}}},
      {"Max-Forwards raised",
       edit(request, "Max-Forwards:", "5", "70"),
       {{"3c3", LineRole::MaxForwards, ChangeKind::Unknown}}},
      {"Call-ID replaced",
       edit(request, "Call-ID:", "Call-ID: ", "Call-ID: x"),
       {{"6c6", LineRole::CallId, ChangeKind::IdentifierChanged}}},
      {"Call-ID's address",
       edit(request, "Call-ID:", LOCAL, PUBLIC),
       {{"6c6", LineRole::CallId, ChangeKind::PrivateToPublic}}},
      {"branch replaced",
       edit(request, "Via:", "z9hG4bK", "z9hG4bKx"),
       {{"2c2", LineRole::Via, ChangeKind::IdentifierChanged}}},
      {"stale length: body grew, Content-Length kept",
       body_public,
       {{"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
        {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic},
        {"", LineRole::ContentLength, ChangeKind::LengthStale}}},
      {"stale length: changed to a wrong value",
       with_length(request, 243),
       {{"11c11", LineRole::ContentLength, ChangeKind::LengthStale}}},
      {"stale length over TCP: the daemon cut the body",
       framed_by_length(body_public),
       {{"14c14", LineRole::SdpOrigin, ChangeKind::PrivateToPublic},
        {"16c16", LineRole::SdpConnection, ChangeKind::PrivateToPublic},
        {"24c24", LineRole::SdpAttribute, ChangeKind::BodyCut},
        {"", LineRole::ContentLength, ChangeKind::LengthStale}}},
      {"SDP stripped", stripped,
       [] {
         std::vector<Expect> e{{"11,24c11", LineRole::ContentLength, ChangeKind::LengthCorrected}};
         for (int i = 0; i < 13; ++i) e.push_back({"11,24c11", LineRole::Removed, ChangeKind::BodyRemoved});
         return e;
       }()},
      {"added line carrying our address",
       fitted(edit(request, "s=", "s=-", "s=-\r\ni=" + LOCAL)),
       {{"11c11", LineRole::ContentLength, ChangeKind::LengthCorrected},
        {"15a16", LineRole::Added, ChangeKind::PrivateAddressAdded}}},
      {"header added",
       edit(request, "Allow:", "Allow", "Supported: timer\r\nAllow"),
       {{"8a9", LineRole::Added, ChangeKind::LineAdded}}},
      {"header removed",
       edit(request, "Allow:", "Allow: INVITE\r\n", ""),
       {{"9d8", LineRole::Removed, ChangeKind::LineRemoved}}},
      {"header replaced by another",
       edit(request, "Allow:", "Allow: INVITE", "Supported: x"),
       {{"9c9", LineRole::Removed, ChangeKind::LineRemoved}, {"9c9", LineRole::Added, ChangeKind::LineAdded}}},
      {"value changed past explaining",
       edit(request, "Allow:", "INVITE", "INVITE, ACK"),
       {{"9c9", LineRole::Allow, ChangeKind::Unknown}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_changes(classify_rewrites(request, c.mirror, c.addresses), c.expected);
  }
}

TEST(RewriteClassifier, EvidenceOfEachChange) {
  const std::string request = probe_request(Transport::Udp);
  // The router's public port written with its address: both named, the port as the public one.
  const LineChange via =
      first_change(classify_rewrites(request, edit(request, "Via:", LOCAL + ":5060", PUBLIC + ":40000"), ADDRESSES));
  EXPECT_TRUE(via.to_public_port);
  ASSERT_EQ(via.fields.size(), 2u);
  EXPECT_EQ(via.fields[0].field, "sent_by.host");
  EXPECT_EQ(via.fields[1].field, "sent_by.port");
  EXPECT_EQ(via.fields[1].received, "40000");

  const LineChange server =
      first_change(classify_rewrites(request, edit(request, "INVITE", SERVER, "172.16.20.20"), ADDRESSES));
  EXPECT_EQ(server.replaced_by, "172.16.20.20");
  EXPECT_FALSE(server.port_changed);
  EXPECT_EQ(meaning(server).find("port"), std::string::npos) << meaning(server);

  // Stale: both numbers, and which way it breaks.
  const std::string grown = edit(edit(request, "o=", LOCAL, PUBLIC), "c=", LOCAL, PUBLIC);
  Rewrites udp = classify_rewrites(request, grown, ADDRESSES);
  ASSERT_EQ(udp.message_changes.size(), 1u);
  EXPECT_EQ(udp.message_changes[0].declared_length, body_size(request));
  EXPECT_EQ(udp.message_changes[0].actual_length, body_size(grown));
  EXPECT_NE(meaning(udp.message_changes[0]).find("reads only the first " + std::to_string(body_size(request))),
            std::string::npos);
  // The mirror's body is exactly as long as declared, yet the reported length must include the 8
  // bytes that were cut off.
  Rewrites tcp = classify_rewrites(request, framed_by_length(grown), ADDRESSES);
  ASSERT_EQ(tcp.message_changes.size(), 1u);
  EXPECT_EQ(tcp.message_changes[0].actual_length, body_size(grown)) << "estimated from the lost end";
  // Dropping this line takes 12 bytes away while the Content-Length still counts them.
  const std::string shrunk = edit(request, "a=ptime", "a=ptime:20\r\n", "");
  Rewrites short_body = classify_rewrites(request, shrunk, ADDRESSES);
  ASSERT_EQ(short_body.message_changes.size(), 1u);
  EXPECT_NE(meaning(short_body.message_changes[0]).find("waits for bytes that never come"), std::string::npos);

  EXPECT_TRUE(is_harmless(first_change(classify_rewrites(request, edit(request, "Via:", "Via", "v"), ADDRESSES))));
  // The doubled blank sits in the SDP, where a white-space change must not count as harmless. The
  // stale length it causes is in message_changes and so is not the change tested.
  EXPECT_FALSE(
      is_harmless(first_change(classify_rewrites(request, edit(request, "c=", "IN IP4 ", "IN IP4  "), ADDRESSES))));
}

// On the loopback the server's address is ours too: in the request line and
// To it is the server's, elsewhere ours.
TEST(RewriteClassifier, ServerAddressAlsoOurs) {
  std::ostringstream out, err;
  Console console{out, err};
  std::string request = InviteRequest(console, "127.0.0.1", "5060", Transport::Udp, "5060", "127.0.0.1").request();
  std::string mirror = request;
  // The search can resume at the replaced spot without looping, because the new address does not
  // contain the old one; the 9 is the length of 127.0.0.1.
  for (size_t at = mirror.find("127.0.0.1"); at != std::string::npos; at = mirror.find("127.0.0.1", at))
    mirror.replace(at, 9, "203.0.113.9");
  Rewrites r = classify_rewrites(request, mirror, {"127.0.0.1", "127.0.0.1", std::nullopt, std::nullopt});
  // The request line and the Via next to it both change, so they share hunk 0 as its first two
  // changes.
  EXPECT_EQ(r.hunks.at(0).changes.at(0).kind, ChangeKind::ServerAddressReplaced);
  EXPECT_EQ(r.hunks.at(0).changes.at(1).kind, ChangeKind::AddressReplaced);
}

// A garbled mirror: only the first lines of each hunk are kept, the rest counted.
TEST(RewriteClassifier, BoundsAGarbledMirror) {
  const std::string request = probe_request(Transport::Udp);
  std::string garbage;
  for (int i = 0; i < 1000; ++i) garbage += "x" + std::to_string(i) + "\r\n";
  // The 1000 lines go in before Allow as one hunk: 40 are kept and classified, 960 counted.
  Rewrites r = classify_rewrites(request, edit(request, "Allow:", "Allow", garbage + "Allow"), ADDRESSES);
  ASSERT_EQ(r.hunks.size(), 1u);
  EXPECT_EQ(r.hunks[0].received.size(), MAX_HUNK_LINES);
  EXPECT_EQ(r.hunks[0].received_left_out, 1000 - MAX_HUNK_LINES);
  EXPECT_EQ(r.hunks[0].changes.size(), MAX_HUNK_LINES);

  // Every line of ours alone between garbage lines: one hunk per line.
  std::string interleaved;
  for (int i = 0; i < 2 * static_cast<int>(MAX_HUNKS); ++i) interleaved += "keep" + std::to_string(i) + "\r\n";
  std::string garbled;
  // Each of the 80 shared lines is followed by an added x, which makes 80 hunks; 40 are kept and
  // 40 left out.
  for (int i = 0; i < 2 * static_cast<int>(MAX_HUNKS); ++i) garbled += "keep" + std::to_string(i) + "\r\nx\r\n";
  Rewrites bounded = classify_rewrites(interleaved, garbled, ADDRESSES);
  EXPECT_EQ(bounded.hunks.size(), MAX_HUNKS);
  EXPECT_EQ(bounded.hunks_left_out, MAX_HUNKS);
}

TEST(ChangeKindTest, EveryKindHasItsOwnNameAndASentence) {
  std::set<std::string> names;
  for (const ChangeKindFacts& k : CHANGE_KINDS) {
    SCOPED_TRACE(k.name);
    // insert() reports false for a name already in the set, so two kinds sharing a name fail here.
    EXPECT_TRUE(names.insert(k.name).second);
    EXPECT_FALSE(std::string(k.sentence).empty());
  }
}

}  // namespace
}  // namespace kelvaro
