/*
 * Checks the text helpers at their edges, mostly with tables of literal inputs: bytes outside
 * ASCII, empty text, offsets past the end, and numbers at and one past the top of their type.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace sondar {
namespace {

TEST(Text, CaseIsAsciiOnly) {
  EXPECT_EQ(to_lower("Server: KelvaroDaemon \xC4"), "server: kelvarodaemon \xC4");
  EXPECT_EQ(to_upper("udp/Tcp-1"), "UDP/TCP-1");
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(iequals("\xC4", "\xE4"));  // Latin-1 letters are not folded
}

// The first row's 12 is the 8 characters of "X-Note: " plus the 4 of "our ". Starting at 1 skips
// the match at 0 in "abcABC" and finds the upper-case one at 3.
TEST(Text, FindIgnoringCase) {
  struct Case {
    std::string_view haystack, needle;
    size_t from, expected;
  } cases[] = {
      {"X-Note: our server: kelvarodaemon", "Server: KelvaroDaemon", 0, 12},
      {"abcABC", "abc", 1, 3},
      {"abc", "abcd", 0, std::string_view::npos},
      {"abc", "", 3, 3},
      {"", "a", 0, std::string_view::npos},
      {"aaa", "a", 5, std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(ifind(c.haystack, c.needle, c.from), c.expected) << c.haystack;
}

TEST(Text, TrimBothEnds) {
  EXPECT_EQ(trim(" \t 5060 \r\n"), "5060");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \v\f "), "");
  EXPECT_EQ(trim(""), "");
}

// White space is refused on either side, "\r" included, so a caller has to trim a header value
// before parsing it.
TEST(Text, ParseDecimalTakesBareDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"5060", 5060},
      {"000123", 123},  // leading zeros are still decimal, not octal
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the top
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\r", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<uint64_t>(c.text), c.expected) << '"' << c.text << '"';
}

// The same digits pass or fail by T alone: 65536 is one past uint16_t, 2147483648 one past a
// 32-bit int, and neither wraps round.
TEST(Text, ParseDecimalHonoursTheTargetType) {
  EXPECT_EQ(parse_decimal<uint16_t>("65535"), uint16_t{65535});
  EXPECT_EQ(parse_decimal<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<int>("2147483647"), 2147483647);
  EXPECT_EQ(parse_decimal<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_decimal<int>("-1"), std::nullopt);  // a sign is never a digit, even where T could hold it
}

TEST(Text, HostPortBracketsOnlyIpv6) {
  const struct {
    const char* host;
    const char* want;
  } cases[] = {{"127.0.0.1", "127.0.0.1:5060"},
               {"::", "[::]:5060"},
               {"2001:db8::5", "[2001:db8::5]:5060"},
               {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:5060"},
               {"sip.example.org", "sip.example.org:5060"}};
  for (const auto& c : cases) EXPECT_EQ(host_port(c.host, "5060"), c.want) << c.host;
}

}  // namespace
}  // namespace sondar
