/*
 * Runs content_length_of over a table of header blocks and compares the number it returns with the
 * one the row expects; a failing row prints its own reason.
 */
#include "response_reader.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// Marks table rows whose number is too big to state: such a row accepts whatever exceeds
// MAX_RESPONSE_BODY, and this exact value is not required.
constexpr unsigned long long TOO_LARGE = MAX_RESPONSE_BODY + 1;

// A block without a usable number yields 0 and not an error; a length written after the empty line
// counts as absent too.
TEST(ContentLength, OnlyAHeaderOfThatNameCounts) {
  struct Case {
    const char* why;
    std::string_view block;
    unsigned long long expected;
  } cases[] = {
      {"plain", "Via: x\r\nContent-Length: 12\r\n\r\n", 12},
      {"no blank, any case", "content-length:7\r\n\r\n", 7},
      {"compact form", "l: 9\r\n\r\n", 9},
      {"blanks before the colon", "Content-Length \t: 4\r\n\r\n", 4},
      {"number on a folded line", "CONTENT-LENGTH:\r\n   42\r\n\r\n", 42},
      {"leading zeros", "Content-Length: 0042\r\n\r\n", 42},
      {"another header's name ends alike", "X-Content-Length: 5\r\nContent-Length: 9\r\n\r\n", 9},
      {"text inside a copied Via", "Via: SIP/2.0/UDP h;x=content-length:5\r\nContent-Length: 3\r\n\r\n", 3},
      {"text inside a Call-ID", "Call-ID: a\r\n content-length: 8\r\nl: 2\r\n\r\n", 2},
      {"a value that is no number is skipped", "Content-Length: none\r\nContent-Length: 3\r\n\r\n", 3},
      {"digits then junk are no number", "Content-Length: 12abc\r\n\r\n", 0},
      {"none", "Server: KelvaroDaemon\r\n\r\n", 0},
      {"after the empty line", "Server: x\r\n\r\nContent-Length: 5\r\n", 0},
      {"too many digits", "Content-Length: 99999999999999999999999\r\n\r\n", TOO_LARGE},
  };
  for (const auto& c : cases) {
    unsigned long long got = content_length_of(c.block);
    if (c.expected == TOO_LARGE)
      EXPECT_GT(got, MAX_RESPONSE_BODY) << c.why;
    else
      EXPECT_EQ(got, c.expected) << c.why;
  }
}

}  // namespace
}  // namespace kelvaro
