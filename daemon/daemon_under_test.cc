#include "daemon_under_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mirror_wire/mirror_wire.h"

namespace mirror::testing {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ipv4(const std::string& ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool mirrors_of(const std::string& stream, int count, std::string& mirrors) {
  std::vector<sondar::mirror_wire::Answer> answers = sondar::mirror_wire::read_answers(stream);
  if (answers.size() < 2 * static_cast<size_t>(count)) return false;
  answers.resize(2 * static_cast<size_t>(count));
  mirrors = sondar::mirror_wire::mirrored(answers);
  return true;
}

DaemonProcess::DaemonProcess(std::vector<std::string> args, long nofile) {
  args.insert(args.begin(), {KELVARO_DAEMON, "--address", "127.0.0.1", "--port", "0"});
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (nofile > 0) {
      rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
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
    if (line.rfind("listening on ", 0) == 0)
      startup_.push_back(line);
    else
      log_ += line + '\n';  // "metrics on ...": the test reads it with the rest
    line.clear();
  }
  const std::string first = startup_.empty() ? line : startup_.front();
  size_t colon = first.rfind(':');
  if (first.rfind("listening on ", 0) != 0 || colon == std::string::npos)
    throw std::runtime_error("daemon did not start: " + first);
  port_ = static_cast<unsigned short>(std::stoi(first.substr(colon + 1)));
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  close_log();
}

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
  for (const std::string& l : startup_) {
    size_t colon = l.rfind(':'), mark = l.rfind(" (tls)");
    if (l.rfind("listening on ", 0) == 0 && mark != std::string::npos && colon < mark)
      return static_cast<unsigned short>(std::stoi(l.substr(colon + 1, mark - colon - 1)));
  }
  std::string line;
  char c;
  pollfd p{log_fd_, POLLIN, 0};
  while (log_fd_ >= 0 && poll(&p, 1, 5000) > 0 && read(log_fd_, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    size_t colon = line.rfind(':'), mark = line.rfind(" (tls)");
    if (line.rfind("listening on ", 0) == 0 && mark != std::string::npos && colon < mark)
      return static_cast<unsigned short>(std::stoi(line.substr(colon + 1, mark - colon - 1)));
    line.clear();
  }
  return 0;
}

void DaemonProcess::close_log() {
  if (log_fd_ >= 0) close(log_fd_);
  log_fd_ = -1;
}

bool DaemonProcess::alive() const {
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

namespace {
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (f >> key)
    if (key == field && f >> value) break;
  return value;
}
}  // namespace

long DaemonProcess::peak_rss_kb() const { return status_kb(pid_, "VmHWM:"); }
long DaemonProcess::rss_kb() const { return status_kb(pid_, "VmRSS:"); }

const std::string& DaemonProcess::log_until(const std::function<bool(const std::string& log)>& done, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done(log_) && Clock::now() < deadline) log_ += read_log(std::min(100, remaining_ms(deadline)));
  return log_;
}

unsigned long long sum_of(const std::string& text, const std::string& what, bool before) {
  unsigned long long sum = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    sum += before ? std::stoull(text.substr(text.rfind(' ', at - 1) + 1)) : std::stoull(text.substr(at + what.size()));
  return sum;
}

DaemonStart start_daemon(const std::vector<std::string>& args) {
  std::vector<std::string> all{KELVARO_DAEMON, "--address", "127.0.0.1"};
  all.insert(all.end(), args.begin(), args.end());
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Either it exits (its stdout ends), or it says it is listening.
  DaemonStart result;
  std::string said;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  while (said.find("listening on ") == std::string::npos && poll(&p, 1, 30000) > 0) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  if (said.find("listening on ") != std::string::npos) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  } else {
    waitpid(pid, &status, 0);
    result.exited = true;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) result.error.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  close(err[0]);
  return result;
}

double DaemonProcess::cpu_seconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string probe_request(const std::string& local_ip, const std::string& server_ip, const std::string& transport,
                          int local_port, int server_port) {
  std::string body = "v=4\r\no=abcdefgh 12345678 1234567 IN IP4 " + local_ip + "\r\ns=-\r\nc=IN IP4 " + local_ip +
                     "\r\nt=0 0\r\nm=audio 1234 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                     "a=rtpmap:3 GSM/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n";
  std::string lower = transport == "UDP" ? "udp" : transport == "TLS" ? "tls" : "tcp";
  std::string server = server_ip + ":" + std::to_string(server_port);
  std::string local = local_ip + ":" + std::to_string(local_port);
  return "INVITE sip:kelvaro-daemon@" + server + " SIP/2.0\r\nVia: SIP/2.0/" + transport + " " + local +
         ";rport;branch=z9hG4bKabcdefgh\r\nMax-Forwards: 5\r\nTo: <sip:kelvaro-daemon@" + server +
         ">\r\nFrom: \"Kelvaro\" <sip:kelvaro@probe.brenvik.invalid>;tag=abcdefgh\r\nCall-ID: abcdefghjk@" + local_ip +
         "\r\nCSeq: 7 INVITE\r\nContact: <sip:0123@" + local + ";transport=" + lower +
         ">\r\nAllow: INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string udp_exchange(unsigned short port, const std::string& from_ip, const std::string& request, int timeout_ms,
                         int expected_datagrams) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = ipv4(from_ip, 0), daemon = ipv4("127.0.0.1", port);
  std::string got;
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(s, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) == 0 &&
      send(s, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    pollfd p{s, POLLIN, 0};
    for (int i = 0; i < expected_datagrams && poll(&p, 1, remaining_ms(deadline)) > 0; ++i) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return got;
}

int connect_from(unsigned short port, const std::string& from_ip) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in local = ipv4(from_ip, 0), daemon = ipv4("127.0.0.1", port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(s, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) != 0 && errno != EINPROGRESS)) {
    close(s);
    return -1;
  }
  return s;
}

bool probe(unsigned short port, const std::string& transport, const std::string& from_ip, int timeout_ms) {
  std::string request = probe_request(from_ip, "127.0.0.1", transport == "udp" ? "UDP" : "TCP");
  std::string mirror;
  if (transport == "udp")
    return mirrors_of(udp_exchange(port, from_ip, request, timeout_ms), 1, mirror) && mirror == request;
  int s = connect_from(port, from_ip);
  if (s < 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p{s, POLLOUT, 0};
  bool ok = poll(&p, 1, remaining_ms(deadline)) > 0 &&
            send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  char buf[65536];
  p.events = POLLIN;
  while (ok && !mirrors_of(got, 1, mirror) && poll(&p, 1, remaining_ms(deadline)) > 0) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return ok && mirrors_of(got, 1, mirror) && mirror == request;
}

ProbeCount probe_until(unsigned short port, const std::function<bool()>& progressed) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  ProbeCount count;
  while (count.sent < 10 || (!progressed() && Clock::now() < give_up)) {
    count.answered += probe(port, "udp", "127.0.0.1", 10000);
    count.answered += probe(port, "tcp", "127.0.0.1", 10000);
    count.sent += 2;
  }
  return count;
}

std::string metrics_page(unsigned short port) {
  int s = connect_from(port, "127.0.0.1");
  pollfd p{s, POLLOUT, 0};
  poll(&p, 1, 2000);
  const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
  send(s, get.data(), get.size(), MSG_NOSIGNAL);
  std::string page;
  char buf[4096];
  p.events = POLLIN;
  while (poll(&p, 1, 5000) > 0) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return page;
}

std::string metrics_page_with(unsigned short port, const std::vector<std::string>& lines) {
  auto complete = [&](const std::string& page) {
    for (const std::string& line : lines)
      if (page.find(line) == std::string::npos) return false;
    return true;
  };
  std::string page;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); !complete(page) && Clock::now() < deadline;) {
    page = metrics_page(port);
    if (!complete(page)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return page;
}

unsigned short metrics_port_of(DaemonProcess& daemon) {
  const std::string mark = "metrics on http://127.0.0.1:";
  const std::string& log = daemon.log_until([&](const std::string& l) { return l.find(mark) != l.npos; });
  size_t at = log.find(mark);
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(log.substr(at + mark.size())));
}

}  // namespace mirror::testing
