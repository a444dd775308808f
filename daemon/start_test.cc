// How the real daemon starts up, in a child process.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listening_line.h"

namespace {

using mirror::testing::read_listening_line;
using Clock = std::chrono::steady_clock;

std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Whether the process has a handler for `signal` (it is ready to stop cleanly).
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

bool has_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) return true;
  return false;
}

// Started with standard streams closed (as a careless service manager or
// `cmd <&- >&-` does), the daemon puts /dev/null there before it opens any
// socket or event loop, so that none of them can be taken for its log.
TEST(DaemonStartTest, ClosedStandardStreamsBecomeDevNull) {
  const std::vector<std::vector<int>> closed_sets = {{0, 2}, {1}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      for (int fd : closed) close(fd);
      execl(KELVARO_DAEMON, KELVARO_DAEMON, "--address", "127.0.0.1", "--port", "0", "--threads", "2",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Its standard streams are filled before its first socket exists.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!has_socket(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_socket(pid));
    for (int fd : closed) EXPECT_EQ(link_of(pid, fd), "/dev/null") << "fd " << fd;
    if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
      // Its log still reaches standard output.
      std::string got;
      char buf[256];
      pollfd p{out[0], POLLIN, 0};
      while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      auto listening = read_listening_line(got.substr(0, got.find('\n')));
      EXPECT_TRUE(listening && listening->address == "127.0.0.1") << got;
    }
    while (!catches(pid, SIGTERM) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
  }
}

}  // namespace
