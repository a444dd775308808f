#include "base64/base64.h"

#include <random>

#include <gtest/gtest.h>

namespace sondar {
namespace {

TEST(Base64Test, LenientDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},         // "=" as fourth character: two bytes
      {"TQ==", "M"},          // "=" as third character: one byte
      {"TQ=garbage", "M"},    // decoding ends at that "="
      {"TWE=TWFu", "Ma"},     // nothing after the end counts
      {"=TWFu", "Man"},       // "=" where the first character is due: skipped
      {"T=WFu", "Man"},       // ... or the second
      {"TW\r\nFu\n", "Man"},  // line breaks are skipped
      {"T W*F!u", "Man"},     // so is any other junk
      {"TWFuTW", "Man"},      // an incomplete group at the end gives nothing
      {"TWFuT", "Man"},
      {"-_", ""},  // URL-safe characters are not in the alphabet
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_decode(in), out) << in;
}

TEST(Base64Test, LineBrokenInputDecodesLikeOneLine) {
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 700; ++i) data += static_cast<char>(rng());
  std::string encoded = base64_encode(data);
  std::string broken;
  for (size_t i = 0; i < encoded.size(); i += 60) broken += encoded.substr(i, 60) + "\r\n";
  EXPECT_EQ(base64_decode(encoded), data);
  EXPECT_EQ(base64_decode(broken), data);
}

TEST(Base64Test, RoundTripAllLengths) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    data += static_cast<char>(n * 37);
  }
  EXPECT_EQ(base64_encode("any carnal pleasure."), "YW55IGNhcm5hbCBwbGVhc3VyZS4=");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  EXPECT_EQ(base64_encode("M"), "TQ==");
}

TEST(Base64Test, AppendKeepsWhatIsThereAndReusesTheRoom) {
  std::string out;
  out.reserve(64);
  const char* storage = out.data();
  for (std::string_view data : {"", "M", "Ma", "Man", "Many"}) {
    out = "prefix:";
    base64_append(out, data);
    EXPECT_EQ(out, "prefix:" + base64_encode(data)) << data;
    EXPECT_EQ(out.size(), 7 + base64_size(data.size())) << data;
  }
  EXPECT_EQ(out.data(), storage);  // no new allocation once the room is there
}

}  // namespace
}  // namespace sondar
