/*
 * Seals sample requests, edits copies of them and checks the verdict each copy gets, from named
 * rewrites through single-byte changes to requests that were never sealed. Each test seeds its own
 * generator with a constant, so rng yields the same sequence on every run. The offsets from locate
 * decide which verdict a changed byte must give.
 */
#include "selfmark/selfmark.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sample_request.h"

namespace sondar::selfmark {
namespace {

TEST(SelfMark, SealedRequestIsUnchangedAndEveryRewriteIsChanged) {
  std::mt19937_64 rng(1);
  const std::string sealed = sealed_sample(rng);
  ASSERT_EQ(judge(sealed), Verdict::Unchanged);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Via address", replaced(sealed, "10.0.0.2:5060;rport", "198.51.100.1:5060;rport")},
      {"Contact address", replaced(sealed, "<sip:0123@10.0.0.2", "<sip:0123@198.51.100.1")},
      {"Call-ID host", replaced(sealed, "@10.0.0.2\r\nCSeq", "@198.51.100.1\r\nCSeq")},
      {"SDP addresses", replaced(sealed, "IN IP4 10.0.0.2", "IN IP4 198.51.100.1", true)},
      {"media port", replaced(sealed, "m=audio ", "m=audio 4")},
      {"a header added", replaced(sealed, "Max-Forwards", "Record-Route: <sip:198.51.100.1;lr>\r\nMax-Forwards")},
      {"Max-Forwards down", replaced(sealed, "Max-Forwards: 5", "Max-Forwards: 4")},
      {"names in lower case", replaced(replaced(sealed, "From:", "from:"), "Call-ID:", "call-id:")},
      {"compact names", replaced(replaced(sealed, "From:", "f:"), "Call-ID:", "i:")},
      {"body removed", sealed.substr(0, sealed.find("\r\n\r\n") + 4)},
      {"one byte more at the end", sealed + "\n"},
  };
  for (const auto& c : cases) {
    // An edit that left the text as it was would be judged Unchanged and look like a failure of
    // judge, so the edit itself is checked first.
    ASSERT_NE(c.text, sealed) << c.name;
    EXPECT_EQ(judge(c.text), Verdict::Changed) << c.name;
  }
}

TEST(SelfMark, NoByteChangeIsUnchanged) {
  std::mt19937_64 rng(2);
  const std::string sealed = sealed_sample(rng);
  auto tokens = locate(sealed);
  ASSERT_TRUE(tokens);
  auto in_token = [&](size_t at) {
    return (at >= tokens->tag && at < tokens->tag + TAG_SIZE) ||
           (at >= tokens->call_id && at < tokens->call_id + CALL_ID_SIZE);
  };
  for (size_t at = 0; at < sealed.size(); ++at) {
    // 'x' and '7' belong to ALPHABET, so inside a token they keep its form and only the hash can
    // tell; '\n' and '@' do not, and can also break a line or end the Call-ID token early.
    for (char other : {'x', '7', '\n', '@'}) {
      if (sealed[at] == other) continue;
      std::string text = sealed;
      text[at] = other;
      Verdict v = judge(text);
      SCOPED_TRACE(testing::Message() << "byte " << at << " ('" << sealed[at] << "') -> '" << other << "'");
      EXPECT_NE(v, Verdict::Unchanged);
      // Outside the tokens a change that leaves them where they were is told as a change;
      // one that hides them (the From header's name, ";tag=", the '@') makes the request unmarked.
      auto found = locate(text);
      if (!in_token(at) && found && found->tag == tokens->tag && found->call_id == tokens->call_id) {
        EXPECT_EQ(v, Verdict::Changed);
      }
      // A changed tag no longer equals the hash of the Call-ID token, and a changed Call-ID token
      // gives a hash that the old tag does not match, so both cases end as Unmarked.
      if (in_token(at)) {
        EXPECT_EQ(v, Verdict::Unmarked);
      }
    }
  }
}

TEST(SelfMark, OtherClientsAreUnmarked) {
  std::mt19937_64 rng(3);
  // Probe-shaped requests with random tokens (as an older probe sends them),
  // a request without a tag and one with a short Call-ID.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(judge(sample(rng)), Verdict::Unmarked) << i;
  const std::string sealed = sealed_sample(rng);
  EXPECT_EQ(judge(replaced(sealed, ";tag=", ";tog=")), Verdict::Unmarked);
  // 9 is the length of "Call-ID: ", so the erased character is the token's first, and nine remain
  // where ten are needed.
  size_t at = sealed.find("Call-ID: ") + 9;
  EXPECT_EQ(judge(std::string(sealed).erase(at, 1)), Verdict::Unmarked);
  EXPECT_EQ(judge(""), Verdict::Unmarked);
  // Both tokens have the right size and characters here, so only the hash comparison can turn the
  // request down.
  EXPECT_EQ(judge("INVITE sip:a@b SIP/2.0\r\nFrom: <sip:x@y>;tag=abcdefgh\r\nCall-ID: abcdefghjk@h\r\n\r\n"),
            Verdict::Unmarked);
}

TEST(SelfMark, SealWritesOnlyTheTokensAndNeedsThem) {
  std::mt19937_64 rng(4);
  std::string text = sample(rng);
  const std::string before = text;
  ASSERT_TRUE(seal(text));
  auto t = locate(text);
  ASSERT_TRUE(t);
  // One offset serves both strings, which works only while seal overwrites in place and moves no
  // later byte.
  for (size_t at = 0; at < text.size(); ++at) {
    bool in_token = (at >= t->tag && at < t->tag + TAG_SIZE) || (at >= t->call_id && at < t->call_id + CALL_ID_SIZE);
    if (!in_token) {
      ASSERT_EQ(text[at], before[at]) << at;
    }
  }
  std::string untagged = replaced(before, ";tag=", ";tog=");
  EXPECT_FALSE(seal(untagged));
  EXPECT_EQ(untagged, replaced(before, ";tag=", ";tog="));
}

}  // namespace
}  // namespace sondar::selfmark
