/*
 * Feeds SplitParameters a table of texts and compares the resulting vectors exactly, from empty
 * input to backslash runs and an unclosed quote.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace sondar::posix {
namespace {

TEST(SplitParameters, FollowsTheWindowsRuntimeRules) {
  // C++ escaping doubles the backslashes: the row with three pairs before its quote feeds in three
  // and expects one, plus a literal quote.
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {" -n -si 192.0.2.1", {"-n", "-si", "192.0.2.1"}},
      {"  -n\t-si  127.0.0.1 -sp 5070 ", {"-n", "-si", "127.0.0.1", "-sp", "5070"}},
      {"", {}},
      {"   ", {}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"a\\\"b", {"a\"b"}},          // a\"b
      {"a\\\\\"b c\"", {"a\\b c"}},  // a\\"b c"
      {"a\\\\\\\"b", {"a\\\"b"}},    // a\\\"b
      {"C:\\dir\\ x\\\\", {"C:\\dir\\", "x\\\\"}},
      {"\"open quote", {"open quote"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitParameters(c.text), c.args) << c.text;
}

}  // namespace
}  // namespace sondar::posix
