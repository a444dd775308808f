#include "listening_line.h"

#include <gtest/gtest.h>

namespace mirror::testing {
namespace {

// Every test and harness finds the daemon's ports by this line, over IPv4,
// IPv6 (bare or in brackets) and TLS; anything else is no such line.
TEST(ListeningLineTest, ReadsAddressPortAndTls) {
  const struct {
    const char* line;
    bool found;
    const char* address;
    unsigned short port;
    bool tls;
  } cases[] = {
      {"listening on 127.0.0.1:5060", true, "127.0.0.1", 5060, false},
      {"listening on 127.0.0.1:40123 (tls)", true, "127.0.0.1", 40123, true},
      {"listening on :::5060", true, "::", 5060, false},
      {"listening on [2001:db8::1]:5061 (tls)", true, "2001:db8::1", 5061, true},
      {"listening on 127.0.0.1:65536", false, "", 0, false},
      {"listening on 127.0.0.1:", false, "", 0, false},
      {"listening on 127.0.0.1:50x", false, "", 0, false},
      {"listening on 5060", false, "", 0, false},
      {"metrics on http://127.0.0.1:9100/metrics", false, "", 0, false},
      {"2026-12-16T01:14:20.910Z listening on 127.0.0.1:5060", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = read_listening_line(c.line);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->tls, c.tls);
  }
}

}  // namespace
}  // namespace mirror::testing
