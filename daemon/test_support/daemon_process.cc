/*
 * Runs the daemon as a child process and observes it through pipes and /proc. The constructor
 * reads the start-up lines byte by byte and stops at the "started" line, so later output is still
 * in the pipe for read_log(), log_until() and read_tls_port(). These share that one pipe: what one
 * of them takes, the others no longer find there. start_daemon() keeps no object; it only finds
 * out whether a daemon listens or exits.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "listening_line.h"

namespace mirror::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Compares word by word, so `field` needs its colon, as in "VmHWM:". Answers -1 when no such field
// turns up.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (f >> key)
    if (key == field && f >> value) break;
  return value;
}
// Runs `args` in a child with its stdout on `out` and, when `err` >= 0, its
// stderr on `err`; `nofile` > 0 sets its file descriptor limit first.
pid_t spawn(std::vector<std::string> args, int out, int err, long nofile) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (nofile > 0) {
      rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit() rather than exit(): the child must not flush stdio buffers or run exit handlers
    // copied from the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> args, long nofile) {
  args.insert(args.begin(), {KELVARO_DAEMON, "--address", "127.0.0.1", "--port", "0"});
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(args, out[1], -1, nofile);
  // With a write end still open here, the pipe would never report its end, and a daemon that died
  // early would only be noticed by the poll timeout.
  close(out[1]);
  log_fd_ = out[0];
  // The start-up lines: one "listening on" per port, then the one that says it
  // started. The rest stays in the pipe for the test to read, or not.
  std::string line;
  char c;
  pollfd p{log_fd_, POLLIN, 0};
  while (poll(&p, 1, 5000) > 0 && read(log_fd_, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.find(" started: ") != std::string::npos) break;
    if (read_listening_line(line))
      startup_.push_back(line);
    else
      log_ += line + '\n';  // "metrics on ...": the test reads it with the rest
    line.clear();
  }
  // Without any "listening on" line, `line` is what the loop left over, and it goes into the
  // exception as the only hint.
  const auto first = read_listening_line(startup_.empty() ? line : startup_.front());
  if (!first) throw std::runtime_error("daemon did not start: " + (startup_.empty() ? line : startup_.front()));
  port_ = first->port;
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Once the loop has reaped the child this returns -1, not 0, so SIGKILL goes only to a daemon
    // still running after about 3 s (300 waits of 10 ms).
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  close_log();
}

// Keeps collecting until the deadline even when text arrives at once; only the end of the pipe or
// a closed log returns sooner.
std::string DaemonProcess::read_log(int ms) {
  std::string out;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  pollfd p{log_fd_, POLLIN, 0};
  while (log_fd_ >= 0 && poll(&p, 1, remaining_ms(deadline)) > 0) {
    ssize_t n = read(log_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

unsigned short DaemonProcess::read_tls_port() {
  for (const std::string& l : startup_)
    if (auto found = read_listening_line(l); found && found->tls) return found->port;
  std::string line;
  char c;
  pollfd p{log_fd_, POLLIN, 0};
  // The 5 s start anew with each byte. Lines passed over here are dropped, not added to `log_`.
  while (log_fd_ >= 0 && poll(&p, 1, 5000) > 0 && read(log_fd_, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (auto found = read_listening_line(line); found && found->tls) return found->port;
    line.clear();
  }
  return 0;
}

// The -1 makes a second call, such as the destructor's, do nothing, and stops the read loops from
// using a closed descriptor.
void DaemonProcess::close_log() {
  if (log_fd_ >= 0) close(log_fd_);
  log_fd_ = -1;
}

bool DaemonProcess::alive() const {
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

long DaemonProcess::peak_rss_kb() const { return status_kb(pid_, "VmHWM:"); }
long DaemonProcess::rss_kb() const { return status_kb(pid_, "VmRSS:"); }

// `done` sees the whole of `log_`, so text from earlier calls counts too. Reading in slices of at
// most 100 ms lets it return soon after `done` holds, since read_log() uses up its time.
const std::string& DaemonProcess::log_until(const std::function<bool(const std::string& log)>& done, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done(log_) && Clock::now() < deadline) log_ += read_log(std::min(100, remaining_ms(deadline)));
  return log_;
}

double DaemonProcess::cpu_seconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or brackets, so counting starts after
  // the last ')'. User and system time follow in clock ticks: 150 + 50 at 100 ticks a second give
  // 2.0.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

DaemonStart start_daemon(const std::vector<std::string>& args) {
  std::vector<std::string> all{KELVARO_DAEMON, "--address", "127.0.0.1"};
  all.insert(all.end(), args.begin(), args.end());
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(all, out[1], err[1], 0);
  close(out[1]);
  close(err[1]);
  // Either it exits (its stdout ends), or it says it is listening.
  DaemonStart result;
  std::string said;
  bool listening = false;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  while (!listening && poll(&p, 1, 30000) > 0) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
    // A read may end in mid-line: from "metrics on x\nliste" the first line is erased and "liste"
    // waits for the next read.
    for (size_t end; !listening && (end = said.find('\n')) != std::string::npos; said.erase(0, end + 1))
      listening = read_listening_line(std::string_view(said).substr(0, end)).has_value();
  }
  int status = 0;
  if (listening) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  } else {
    waitpid(pid, &status, 0);
    result.exited = true;
    // A daemon ended by a signal has no exit status and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) result.error.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  close(err[0]);
  return result;
}

}  // namespace mirror::testing
