/*
 * Checks name lookup, field parsing, the header reader, quote scanning and URI recognition, mostly
 * against tables of literal inputs and expected results. The reader tests go through read_all,
 * which drains a HeaderReader into a vector and can report where reading stopped. The fields it
 * returns are views into string literals, which live as long as the program, so they remain valid
 * after the reader is gone.
 */
#include "sip/sip.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sondar::sip {
namespace {

// One-letter spellings exercise the compact index and longer ones the run of names for their first
// letter. 'x' has a compact form but no long name in the table, so "X-Kelvaro-Source" meets an
// empty run.
TEST(SipHeaderNames, AnySpellingGivesTheRegisteredName) {
  struct Case {
    std::string_view written, canonical;
  } cases[] = {
      {"Via", "Via"},
      {"VIA", "Via"},
      {"v", "Via"},
      {"V", "Via"},
      {"i", "Call-ID"},
      {"call-id", "Call-ID"},
      {"m", "Contact"},
      {"e", "Content-Encoding"},
      {"l", "Content-Length"},
      {"c", "Content-Type"},
      {"f", "From"},
      {"s", "Subject"},
      {"k", "Supported"},
      {"t", "To"},
      {"o", "Event"},
      {"r", "Refer-To"},
      {"b", "Referred-By"},
      {"u", "Allow-Events"},
      {"x", "Session-Expires"},
      {"y", "Identity"},
      {"a", "Accept-Contact"},
      {"j", "Reject-Contact"},
      {"d", "Request-Disposition"},
      {"MaX-fOrWaRdS", "Max-Forwards"},
      {"cseq", "CSeq"},
      {"X-Kelvaro-Source", ""},  // unknown names have no canonical form
      {"n", ""},                 // not a registered compact form here
      {"", ""},
      {"Via ", ""},  // callers trim; a name with a blank is no name
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_name(c.written), c.canonical) << c.written;
}

TEST(SipHeaderNames, TableHasNoDuplicates) {
  std::set<std::string> names;
  std::set<char> compact;
  for (const HeaderName& h : known_headers()) {
    // insert() reports false in `second` when the value was already there, which is how a repeated
    // name shows.
    EXPECT_TRUE(names.insert(std::string(h.name)).second) << h.name;
    if (h.compact != '\0') {
      // Two entries sharing a compact letter would leave the earlier one out of reach by its short
      // form, because the index keeps the last one it meets.
      EXPECT_TRUE(compact.insert(h.compact).second) << h.compact;
    }
  }
}

TEST(SipHeaderNames, IsHeaderComparesAcrossForms) {
  EXPECT_TRUE(is_header("l", "Content-Length"));
  // The second argument may be the compact form too, since both sides are brought to their
  // canonical name.
  EXPECT_TRUE(is_header("CONTENT-LENGTH", "l"));
  // "c" is Content-Type; a short form must not match merely because it is the first letter of the
  // other name.
  EXPECT_FALSE(is_header("c", "Content-Length"));
  EXPECT_TRUE(is_header("x-kelvaro-source", "X-Kelvaro-Source"));
  EXPECT_FALSE(is_header("x", "X-Kelvaro-Source"));  // x is Session-Expires
}

TEST(SipHeaderField, ParsesOneLine) {
  struct Case {
    std::string_view text;
    // When false, the expected views below are empty and are not compared.
    bool ok;
    std::string_view name, canonical, value, raw;
  } cases[] = {
      {"Via: SIP/2.0/UDP 10.0.0.1:5060", true, "Via", "Via", "SIP/2.0/UDP 10.0.0.1:5060",
       "Via: SIP/2.0/UDP 10.0.0.1:5060"},
      {"v:SIP/2.0/UDP h\r\n", true, "v", "Via", "SIP/2.0/UDP h", "v:SIP/2.0/UDP h"},
      {"from   :\t \"A\" <sip:a@b>  \n", true, "from", "From", "\"A\" <sip:a@b>", "from   :\t \"A\" <sip:a@b>  "},
      {"X-Unknown: 1:2", true, "X-Unknown", "", "1:2", "X-Unknown: 1:2"},
      {"Subject:", true, "Subject", "Subject", "", "Subject:"},
      {"TO :\r\n sip:a@b ;tag=1", true, "TO", "To", "sip:a@b ;tag=1", "TO :\r\n sip:a@b ;tag=1"},
      {"v=0", false, {}, {}, {}, {}},  // SDP
      {"INVITE sip:a@b SIP/2.0", false, {}, {}, {}, {}},
      {" Via: x", false, {}, {}, {}, {}},  // a continuation line alone
      {": x", false, {}, {}, {}, {}},
      {"Bad Name: x", false, {}, {}, {}, {}},
      {"", false, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto f = parse_header_field(c.text);
    // A mismatch must end the test here, because the comparisons below dereference f.
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->name, c.name) << c.text;
    EXPECT_EQ(f->canonical, c.canonical) << c.text;
    EXPECT_EQ(f->value, c.value) << c.text;
    // raw loses the final line end but keeps blanks before it, unlike value: the "from" case ends
    // in two spaces in raw and in '>' in value.
    EXPECT_EQ(f->raw, c.raw) << c.text;
  }
}

std::vector<HeaderField> read_all(std::string_view section, size_t* offset = nullptr) {
  std::vector<HeaderField> out;
  HeaderReader reader(section);
  while (auto f = reader.next()) out.push_back(*f);
  // Read after next() has returned nullopt, so an empty line that ended the section is already
  // behind the offset.
  if (offset) *offset = reader.offset();
  return out;
}

TEST(SipHeaderReader, SplitsFieldsWithFoldingAndStopsAtTheEmptyLine) {
  std::string_view message =
      "INVITE sip:a@b SIP/2.0\r\n"
      "TO :\r\n sip:a@b ;   tag    = 1\r\n"
      "from   : \"J \\\"\"  <sip:j@e>\r\n  ;\r\n\ttag = 9\r\n"
      "l: 3\r\n"
      "not a header\r\n"
      "Call-ID:x\n"  // a bare LF ends a line too
      "\r\n"
      "abc";
  size_t offset = 0;
  std::string_view section = header_section(message);
  auto fields = read_all(section, &offset);
  // The folded To and from fields count once each; with "l", the malformed line and Call-ID that
  // makes five.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].canonical, "To");
  // This value starts on the continuation line, so trimming has to remove the line end and the
  // space before it.
  EXPECT_EQ(fields[0].value, "sip:a@b ;   tag    = 1");
  EXPECT_EQ(fields[1].name, "from");
  EXPECT_EQ(fields[1].raw, "from   : \"J \\\"\"  <sip:j@e>\r\n  ;\r\n\ttag = 9");
  // Both folds around the ';' shrink to one space each, while the two spaces before "<sip:j@e>"
  // stay because no line end touches them.
  EXPECT_EQ(unfold(fields[1].value), "\"J \\\"\"  <sip:j@e> ; tag = 9");
  EXPECT_EQ(fields[2].canonical, "Content-Length");
  EXPECT_EQ(fields[2].value, "3");
  // An empty name marks the line that is no header field; reading goes on after it, as the Call-ID
  // that follows shows.
  EXPECT_TRUE(fields[3].name.empty());
  EXPECT_EQ(fields[3].raw, "not a header");
  EXPECT_EQ(fields[4].value, "x");
  // The offset counts from the start of the section, not of the message, so it must be applied to
  // `section`.
  EXPECT_EQ(section.substr(offset), "abc");
  // Raw spans point into the message, so callers can copy them byte for byte.
  EXPECT_EQ(fields[1].raw.data(), message.data() + message.find("from"));
}

TEST(SipHeaderReader, EndsWithoutTheEmptyLine) {
  // The last line has no line end, so the field must run to the end of the text and still take in
  // its continuation line.
  auto fields = read_all("Via: a\r\n b");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].raw, "Via: a\r\n b");
  EXPECT_TRUE(read_all("").empty());
  // An empty line at the very start ends the section at once, and the Via after it is not read.
  EXPECT_TRUE(read_all("\r\nVia: a\r\n").empty());
  EXPECT_EQ(header_section("no line end"), "");
}

TEST(SipQuotes, SeparatorsInsideQuotedStringsAreText) {
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    std::string_view text;
    char sep;
    size_t from;
    // Counted from the start of text, not from `from`: searching "a;b;c" from 2 gives 3.
    size_t found;
    bool closed;
  } cases[] = {
      {"a;b", ';', 0, 1, true},
      {"x=\"a;b\";c", ';', 0, 7, true},
      {"x=\"a\\\";b\";c", ';', 0, 9, true},  // an escaped quote does not end the string
      {"x=\"a\\\\\";c", ';', 0, 7, true},    // an escaped backslash does
      {"x=\"a,b", ',', 0, npos, false},      // unterminated: nothing inside counts
      {"a;b;c", ';', 2, 3, true},
      {"", ',', 0, npos, true},
      {"abc", ',', 5, npos, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_unquoted(c.text, c.sep, c.from), c.found) << c.text;
    // This scan starts at 0 whatever c.from is, so `closed` describes the whole text.
    EXPECT_EQ(quotes_closed(c.text), c.closed) << c.text;
  }
}

TEST(SipUri, SchemeAndCharacters) {
  struct Case {
    std::string_view text;
    bool sip;
  } cases[] = {
      {"sip:user@example.com", true},
      {"SIPS:user@example.com:5061;transport=tcp", true},
      {"sip:%75se%72@example.com", true},
      {"sip:[2001:db8::10]:5070", true},
      {"sip:", false},
      {"sips:", false},
      {"tel:+1555", false},
      {"<sip:user@example.com>", false},
      {"sip:user@example.com; lr", false},
      {"sip:a\tb", false},
      {"sip:a\x7f", false},
      {"sipx:user@host", false},
      {"", false},
  };
  // "sip:" and "sips:" fail for having nothing after the colon and "sipx:" for its scheme. "\x7f"
  // lies above the space character, so it is refused by a test of its own rather than by the one
  // for blanks and control characters.
  for (const auto& c : cases) EXPECT_EQ(is_sip_uri(c.text), c.sip) << c.text;
}

}  // namespace
}  // namespace sondar::sip
