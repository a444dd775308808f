/*
 * Feeds lists of datagrams to UdpAnswers and compares the joined stream, covering repeats, lost
 * answers and a final response that comes first.
 */
#include "udp_answers.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(UdpAnswers, DuplicatesDroppedAndTheHundredFirst) {
  const std::string trying = "SIP/2.0 100 Trying\r\n\r\nhead", mirrored = "SIP/2.0 500 Mirrored\r\n\r\nbody";
  // Differs from mirrored only in its body, so it is a second final response and not a repeat.
  const std::string other = "SIP/2.0 500 Mirrored\r\n\r\nother";
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    std::string stream;
  };
  const Case cases[] = {
      {"in order", {trying, mirrored}, trying + mirrored},
      {"the 500 lost, both again", {trying, trying, mirrored, trying, mirrored}, trying + mirrored},
      {"the 100 lost, both again", {mirrored, trying, mirrored}, trying + mirrored},
      {"two finals keep their order", {mirrored, other, mirrored}, mirrored + other},
      {"not SIP: as it came", {"junk", trying, "junk"}, "junk" + trying},
      {"a lone final waits", {mirrored, mirrored}, ""},
  };
  for (const Case& c : cases) {
    // Each case needs its own object, since taken hashes and a held datagram would carry over.
    UdpAnswers answers;
    std::string stream;
    for (const auto& d : c.datagrams) answers.add(d, stream);
    EXPECT_EQ(stream, c.stream) << c.name;
  }
}

}  // namespace
}  // namespace kelvaro
