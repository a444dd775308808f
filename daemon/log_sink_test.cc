#include "log_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirror
