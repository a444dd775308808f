#include "log_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "invite.h"
#include "log_json.h"
#include "recorded_log.h"
#include "request_handler.h"

namespace mirror {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (int idle = 0; idle < 50;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      idle = 0;
    } else if (n == 0) {
      break;
    } else {
      ++idle;
      usleep(10000);
    }
  }
  return out;
}

// A reader that does not read: writing goes on without waiting, the excess
// is counted, and once the reader catches up the gap is named.
TEST(QueuedLogTest, StuckReaderCostsLinesNotTime) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Counters counters;
  {
    QueuedLog log(p[1], counters.log_lines_dropped, 4096);
    const std::string line(99, 'x');
    for (int i = 0; i < 20000; ++i) log.write(line);  // 2 MB into a 64 KiB pipe
    EXPECT_GT(counters.log_lines_dropped, 10000u);
    std::string got = read_all(p[0]);
    log.write("after");
    EXPECT_TRUE(log.drain(std::chrono::seconds(5)));
    got += read_all(p[0]);
    // The notices (one per stretch of drops) add up to the count.
    std::uint64_t noticed = 0;
    for (size_t at = 0; (at = got.find(" log lines dropped\n", at)) != std::string::npos; ++at)
      noticed += std::stoull(got.substr(got.rfind(' ', at - 1) + 1));
    EXPECT_EQ(noticed, counters.log_lines_dropped);
    EXPECT_EQ(got.substr(got.size() - 6), "after\n");
    // Every line that was not dropped arrived whole.
    size_t lines = 0;
    for (size_t pos = 0; (pos = got.find(line + "\n", pos)) != std::string::npos; pos += line.size() + 1) ++lines;
    EXPECT_EQ(lines + counters.log_lines_dropped, 20000u);
  }
  close(p[0]);
  close(p[1]);
}

TEST(QueuedLogTest, VanishedReaderEndsLoggingOnly) {
  signal(SIGPIPE, SIG_IGN);  // as the daemon does
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  Counters counters;
  QueuedLog log(p[1], counters.log_lines_dropped);
  log.write("first");
  log.drain(std::chrono::seconds(5));
  for (int i = 0; i < 1000; ++i) log.write("more");
  EXPECT_EQ(counters.log_lines_dropped, 1000u);
  close(p[1]);
}

using Lines = testing::RecordedLog;

const std::string INVITE = testing::plausible_invite();

// The lines the daemon writes about clients and about itself, in each style:
// under journald a priority and no time; with sources hidden no address or
// port of the client anywhere, whichever way the request came.
TEST(LogStyleTest, PrioritiesTimesAndSources) {
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
  const struct {
    LogStyle style;
    std::vector<std::string> want;  // patterns, one per line
  } cases[] = {
      {{false, true},
       {time + R"(udp 192\.0\.2\.7:40123 mirrored \d+ bytes, \w+)",
        time + R"(tcp 2001:db8::5:40124 mirrored \d+ bytes, \w+)", time + R"(tcp 2001:db8::5:40124 refused: .+)",
        "listening on 127.0.0.1:5060", time + "reload failed"}},
      {{false, false},
       {time + R"(udp mirrored \d+ bytes, \w+)", time + R"(tcp mirrored \d+ bytes, \w+)", time + "tcp refused: .+",
        "listening on 127.0.0.1:5060", time + "reload failed"}},
      {{true, true},
       {R"(<6>udp 192\.0\.2\.7:40123 mirrored \d+ bytes, \w+)", R"(<6>tcp 2001:db8::5:40124 mirrored \d+ bytes, \w+)",
        R"(<6>tcp 2001:db8::5:40124 refused: .+)", "<5>listening on 127.0.0.1:5060", "<4>reload failed"}},
      {{true, false},
       {R"(<6>udp mirrored \d+ bytes, \w+)", R"(<6>tcp mirrored \d+ bytes, \w+)", "<6>tcp refused: .+",
        "<5>listening on 127.0.0.1:5060", "<4>reload failed"}},
  };
  for (const auto& c : cases) {
    Lines log(c.style);
    Counters counters;
    RequestHandler handler(RequestLimits{}, counters, log);
    std::string out;
    handler.on_datagram(INVITE, asio::ip::make_address("192.0.2.7"), 40123, out);
    auto grant = [](size_t) { return true; };
    const auto v6 = asio::ip::make_address("2001:db8::5");
    handler.on_stream(INVITE, v6, 40124, out, grant);
    handler.on_stream("INVITE sip:a@b SIP/2.0\r\nVia: x\r\n\r\n", v6, 40124, out, grant);
    log.log(Priority::Notice, "listening on 127.0.0.1:5060", false);
    log.log(Priority::Warning, "reload failed");
    ASSERT_EQ(log.lines.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(std::regex_match(log.lines[i], std::regex(c.want[i]))) << log.lines[i];
      if (!c.style.sources) {
        EXPECT_EQ(log.lines[i].find("192.0.2.7"), std::string::npos) << log.lines[i];
        EXPECT_EQ(log.lines[i].find("2001:db8"), std::string::npos) << log.lines[i];
        EXPECT_EQ(log.lines[i].find("4012"), std::string::npos) << log.lines[i];
      }
    }
    // Counting does not depend on what the log shows.
    EXPECT_EQ(counters.probes_served_udp + counters.probes_served_tcp + counters.bad_input_tcp, 3u);
  }
}

// JSON lines follow the same style: the priority in front under journald, no
// address or port without sources, the daemon's other lines as messages.
TEST(LogStyleTest, JsonLinesKeepPrioritiesAndHideSources) {
  for (const LogStyle style : {LogStyle{true, false}, LogStyle{false, true}}) {
    Lines log(style);
    JsonLines json(log);
    Counters counters;
    RequestHandler handler(RequestLimits{}, counters, json, LogFormat::Json);
    std::string out;
    handler.on_datagram(INVITE, asio::ip::make_address("192.0.2.7"), 40123, out);
    json.log(Priority::Warning, "reload failed");
    ASSERT_EQ(log.lines.size(), 2u);
    const std::string prefix[2] = {style.journal ? "<6>{" : "{", style.journal ? "<4>{" : "{"};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(log.lines[i].rfind(prefix[i], 0), 0u) << log.lines[i];
      EXPECT_EQ(log.lines[i].find("192.0.2.7") != std::string::npos, style.sources && i == 0) << log.lines[i];
    }
    EXPECT_NE(log.lines[0].find("\"verdict\":"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[1].find("\"message\":\"reload failed\""), std::string::npos) << log.lines[1];
  }
}

// JOURNAL_STREAM counts only while it names the descriptor itself.
TEST(LogStyleTest, JournalStreamMustBeTheDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct stat st {};
  ASSERT_EQ(fstat(p[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"", false},
      {"garbage", false},
      {"1:2", false},
  };
  for (const auto& [value, want] : cases) {
    if (value)
      setenv("JOURNAL_STREAM", value, 1);
    else
      unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(is_journal_stream(p[1]), want) << (value ? value : "unset");
  }
  setenv("JOURNAL_STREAM", (dev + ":" + ino).c_str(), 1);
  EXPECT_TRUE(is_journal_stream(p[1]));
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  EXPECT_FALSE(is_journal_stream(other[1]));  // another stream
  close(other[0]);
  close(other[1]);
  setenv("JOURNAL_STREAM", (dev + ":" + ino + "x").c_str(), 1);
  EXPECT_FALSE(is_journal_stream(p[1]));
  unsetenv("JOURNAL_STREAM");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace mirror
