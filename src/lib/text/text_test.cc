#include "text/text.h"

#include <gtest/gtest.h>

namespace sondar {
namespace {

TEST(Text, CaseIsAsciiOnly) {
  EXPECT_EQ(to_lower("Server: KelvaroDaemon \xC4"), "server: kelvarodaemon \xC4");
  EXPECT_EQ(to_upper("udp/Tcp-1"), "UDP/TCP-1");
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(iequals("\xC4", "\xE4"));  // Latin-1 letters are not folded
}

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

}  // namespace
}  // namespace sondar
