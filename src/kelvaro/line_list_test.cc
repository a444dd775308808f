#include "line_list.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(LineListTest, Cutting) {
  const std::pair<std::string, LineList> cases[] = {
      {"", {}},
      {"\r\n\r\n", {}},
      {"a", {"a\n"}},
      {"a\r\nb\r\n", {"a\n", "b\n"}},
      {"a\r\n\r\nb\r\n\r\n\r\n", {"a\n", "\n", "b\n"}},  // inner empty lines stay, trailing ones go
      {"a\nb\rc\r\n", {"a\nb\rc\n"}},                    // lone LF and CR stay inside the line
      {"a\r\r\n", {"a\r\n"}},
      {"\r\na", {"\n", "a\n"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(to_line_list(text), lines) << text;
}

TEST(LineListTest, TrailingEmptyLinesAndFinalCrLfDoNotMatter) {
  EXPECT_EQ(to_line_list("x\r\ny\r\n"), to_line_list("x\r\ny"));
  EXPECT_EQ(to_line_list("x\r\ny\r\n"), to_line_list("x\r\ny\r\n\r\n\r\n"));
  EXPECT_NE(to_line_list("x\r\ny\r\n"), to_line_list("x\r\n\r\ny\r\n"));
}

}  // namespace
}  // namespace kelvaro
