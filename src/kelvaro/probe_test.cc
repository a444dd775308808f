/*
 * Pins the return value and console text of compare_request_and_mirror, with string streams in
 * place of the terminal. Every test builds its own Console, so no output carries over.
 */
#include "probe.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(CompareTest, EqualTextsPrintNoDifferences) {
  std::ostringstream out, err;
  Console console{out, err};
  // Extra empty lines at the end, or a missing final CR LF, are no change.
  EXPECT_FALSE(compare_request_and_mirror(console, "A\r\nB\r\n", "A\r\nB\r\n\r\n\r\n"));
  EXPECT_FALSE(compare_request_and_mirror(console, "A\r\nB\r\n", "A\r\nB"));
  // Both calls wrote to the same stream, so the message must appear exactly twice.
  EXPECT_EQ(out.str(),
            "\nINFO: No differences between sent request and received mirrored request\n"
            "\nINFO: No differences between sent request and received mirrored request\n");
  EXPECT_EQ(err.str(), "");
}

TEST(CompareTest, DifferencesAreFramedReport) {
  std::ostringstream out, err;
  Console console{out, err};
  EXPECT_TRUE(compare_request_and_mirror(console, "A\r\nB\r\nC\r\n", "A\r\nX\r\nC\r\n"));
  EXPECT_EQ(out.str(), "\nINFO: There are differences between sent request and received mirrored request:\n" +
                           std::string(58, '+') + "\n--2c2--\nSent from this host :  B\nReceived by server  :  X\n" +
                           std::string(58, '-') + "\n");
}

// An empty mirror gives no lines to match, so the one sent line is reported as deleted: in 1d0 the
// 1 is the sent line, the 0 the place in the received text.
TEST(CompareTest, EmptyMirrorDiffers) {
  std::ostringstream out, err;
  Console console{out, err};
  EXPECT_TRUE(compare_request_and_mirror(console, "A\r\n", ""));
  EXPECT_NE(out.str().find("--1d0--\nSent from this host :  A\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
