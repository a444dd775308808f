/*
 * Tests the verdict on whether an INVITE arrived as it was sealed, and the log lines that carry
 * that verdict. A sealed sample is altered by text replacement, then either run through assembly
 * and the self check directly or handed to a request handler that writes to a recorded log. The
 * direct path also compares each verdict with the one judge() reaches on the whole request. The
 * last test covers the wrapper that turns the daemon's plain log lines into JSON.
 */
#include "self_check.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assemble.h"
#include "recorded_log.h"
#include "request_handler.h"
#include "selfmark/sample_request.h"

namespace mirror {
namespace {

// The sample request is sent from 10.0.0.2; a NAT router's public address is 198.51.100.1.
constexpr std::string_view PUBLIC = "198.51.100.1";
using sondar::selfmark::replaced;

// The request with its Content-Length fitted to its body.
std::string fitted(const std::string& request) {
  // The offsets step past the four-byte header end and the 16 characters of "Content-Length: ".
  // Both strings must be present, since neither find is checked.
  size_t head = request.find("\r\n\r\n") + 4, at = request.find("Content-Length: ") + 16;
  // The body size is taken from bytes after the header end, so a number that gains a digit, say 98
  // becoming 102, does not alter the count it states.
  return request.substr(0, at) + std::to_string(request.size() - head) + request.substr(request.find('\r', at));
}

// The verdict text from the fields assemble() noted, as the handler has it;
// it must be the verdict a reader of the whole request reaches.
std::string text_of(const std::string& request, std::string_view source) {
  // Datagram framing lets the case without Content-Length through; over a stream such a request is
  // refused.
  auto a = assemble(request, RequestLimits{}, Framing::Datagram);
  const auto* complete = std::get_if<assembled::Complete>(&a);
  // This text equals no expected verdict, so a request that fails to assemble fails its case.
  if (!complete) return "not assembled";
  SelfCheck check = self_check(complete->head, complete->body, complete->mark, source);
  EXPECT_EQ(check.verdict, sondar::selfmark::judge(request));
  std::string out;
  // The text starts with a comma because it continues a log line after "bytes".
  append_verdict_text(out, check);
  return out;
}

TEST(SelfCheckTest, WhatTheDaemonTellsAboutAChangedRequest) {
  std::mt19937_64 rng(7);
  const std::string sealed = sondar::selfmark::sealed_sample(rng);
  const struct {
    const char* name;
    std::string request;
    std::string_view source;
    std::string text;
  } cases[] = {
      {"as sent", sealed, PUBLIC, ", unchanged"},
      {"another client's", sondar::selfmark::sample(rng), PUBLIC, ", unmarked"},
      {"Via and Contact to the public address",
       replaced(replaced(sealed, "10.0.0.2:5060;rport", "198.51.100.1:5060;rport"), "0123@10.0.0.2",
                "0123@198.51.100.1"),
       PUBLIC, ", changed: source address in Via Contact"},
      {"SDP to the public address, length left", replaced(sealed, "IN IP4 10.0.0.2", "IN IP4 198.51.100.1", true),
       PUBLIC, ", changed: source address in SDP, Content-Length differs from the body"},
      {"SDP to the public address, length fitted",
       fitted(replaced(sealed, "IN IP4 10.0.0.2", "IN IP4 198.51.100.1", true)), PUBLIC,
       ", changed: source address in SDP"},
      {"a longer address is not the source's", replaced(sealed, "IN IP4 10.0.0.2", "IN IP4 198.51.100.12", true),
       PUBLIC, ", changed: Content-Length differs from the body"},
      {"a proxy's Via and Record-Route, an Allow gone",
       replaced(replaced(sealed, "Via:", "Via: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKp\r\nVia:"),
                "Allow: INVITE\r\n", "Record-Route: <sip:198.51.100.1;lr>\r\n"),
       PUBLIC, ", changed: source address in Via, added Via Record-Route, removed Allow"},
      {"compact and lower-case names",
       replaced(replaced(sealed, "Call-ID:", "i:"), "Max-Forwards: 5", "max-forwards: 4"), "192.0.2.9",
       ", changed: names respelled"},
      {"From folded before its tag", replaced(sealed, ">;tag=", ">\r\n ;tag="), PUBLIC, ", changed"},
      {"the body and its length taken away", sealed.substr(0, sealed.find("Content-Length")) + "\r\n", "192.0.2.9",
       ", changed: no Content-Length, removed Content-Length"},
  };
  ASSERT_EQ(fitted(sealed), sealed);
  for (const auto& c : cases) EXPECT_EQ(text_of(c.request, c.source), c.text) << c.name;
}

using Lines = testing::RecordedLog;

// Through the request handler: the verdict is counted per transport and
// logged in either format; the text line keeps its former start.
TEST(SelfCheckTest, HandlerCountsAndLogsTheVerdictInBothFormats) {
  std::mt19937_64 rng(8);
  const std::string sealed = sondar::selfmark::sealed_sample(rng);
  // The value drops from 5 to 4 as well, yet the expected findings name only the respelling.
  const std::string changed = replaced(sealed, "Max-Forwards: 5", "max-forwards: 4");
  auto source = asio::ip::make_address("198.51.100.1");
  Counters counters;
  Lines text, json;
  // Both handlers share one set of counters but log apart, so the counts below sum over both
  // formats.
  RequestHandler as_text({}, counters, text), as_json({}, counters, json, LogFormat::Json);
  std::string out;
  as_text.on_datagram(sealed, source, 4000, out);
  as_text.on_stream(changed, source, 4001, out, [](size_t) { return true; });
  as_json.on_datagram(changed, source, 4002, out);
  // The trailing true makes this stream count and log as tls instead of tcp.
  as_json.on_stream(
      sealed, source, 4003, out, [](size_t) { return true; }, true);
  as_json.on_stream("INVITE sip:x@y SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n\r\n", source, 4004, out,
                    [](size_t) { return true; });

  // Four of the five requests reach a verdict, one for each counter here; the refused one must add
  // to none of them.
  EXPECT_EQ(counters.verdict_unchanged_udp, 1u);
  EXPECT_EQ(counters.verdict_changed_tcp, 1u);
  EXPECT_EQ(counters.verdict_changed_udp, 1u);
  EXPECT_EQ(counters.verdict_unchanged_tls, 1u);
  ASSERT_EQ(text.lines.size(), 2u);
  // Skips the 24-character timestamp, which differs on each run.
  EXPECT_EQ(text.lines[0].substr(24),
            " udp 198.51.100.1:4000 mirrored " + std::to_string(sealed.size()) + " bytes, unchanged");
  EXPECT_EQ(text.lines[1].substr(24),
            " tcp 198.51.100.1:4001 mirrored " + std::to_string(changed.size()) + " bytes, changed: names respelled");

  ASSERT_EQ(json.lines.size(), 3u);
  auto first = nlohmann::json::parse(json.lines[0]);
  EXPECT_EQ(first["time"].get<std::string>().size(), 24u);
  // With the varying time gone, the whole object can be compared, so an extra or missing field
  // fails too.
  first.erase("time");
  EXPECT_EQ(first, nlohmann::json::parse(R"({"transport": "udp", "address": "198.51.100.1", "port": 4002,
      "bytes": )" + std::to_string(changed.size()) +
                                         R"(, "verdict": "changed", "findings": {"source_in": [],
      "content_length": "matches", "added": [], "removed": [], "names_respelled": true}})"));
  auto second = nlohmann::json::parse(json.lines[1]);
  EXPECT_EQ(second["transport"], "tls");
  EXPECT_EQ(second["verdict"], "unchanged");
  EXPECT_FALSE(second.contains("findings"));
  auto refused = nlohmann::json::parse(json.lines[2]);
  // The port ties this line to the bare INVITE sent last.
  EXPECT_EQ(refused["port"], 4004);
  EXPECT_TRUE(refused["refused"].is_string());
  EXPECT_FALSE(refused.contains("verdict"));
}

TEST(SelfCheckTest, JsonLinesWrapsTheDaemonsOtherLines) {
  Lines lines;
  JsonLines json(lines);
  json.write("listening on 0.0.0.0:5060");
  // A leading timestamp must move into its own field and leave the message.
  json.write("2026-12-16T01:14:21.913Z not served: udp bad input 3");
  json.write(R"({"already": "json"})");
  ASSERT_EQ(lines.lines.size(), 3u);
  auto listening = nlohmann::json::parse(lines.lines[0]);
  EXPECT_EQ(listening["message"], "listening on 0.0.0.0:5060");
  EXPECT_EQ(nlohmann::json::parse(lines.lines[1]),
            nlohmann::json::parse(R"({"time": "2026-12-16T01:14:21.913Z", "message": "not served: udp bad input 3"})"));
  // Compared as text, not parsed, so a line that is already JSON must pass through byte for byte.
  EXPECT_EQ(lines.lines[2], R"({"already": "json"})");
}

}  // namespace
}  // namespace mirror
