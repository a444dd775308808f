/*
 * Client side helpers for tests that talk to a running daemon over loopback sockets. Probes are
 * built by probe_request(), sent over UDP or TCP, and judged by mirrors_of(), which extracts the
 * mirrored request from the raw answer bytes so that probe() can compare it with what was sent.
 * Waiting is done with poll() under a time limit, so a silent daemon gives a short or empty result
 * and not a hung test. The metrics helpers find the port in the daemon's log and fetch the page as
 * plain text.
 */
#include "daemon_under_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base64/base64.h"
#include "invite.h"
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

// Clamped at 0 because poll() takes a negative timeout as "wait for ever": a deadline 5 ms past
// gives 0, which still picks up data already there.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Each request is expected to bring two answers, so count = 1 needs two and returns false with
// one, leaving `mirrors` untouched. Surplus answers are cut off before the mirror is assembled.
bool mirrors_of(const std::string& stream, int count, std::string& mirrors) {
  std::vector<sondar::mirror_wire::Answer> answers = sondar::mirror_wire::read_answers(stream);
  if (answers.size() < 2 * static_cast<size_t>(count)) return false;
  answers.resize(2 * static_cast<size_t>(count));
  mirrors = sondar::mirror_wire::mirrored(answers);
  return true;
}

// Adds up the number next to each occurrence of `what`. With `before`, `what` must start with the
// space after the number: for " hits" in "x 3 hits, 40 hits" the search steps back to the spaces
// before 3 and 40 and returns 43. std::stoull throws if no number stands there.
unsigned long long sum_of(const std::string& text, const std::string& what, bool before) {
  unsigned long long sum = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    sum += before ? std::stoull(text.substr(text.rfind(' ', at - 1) + 1)) : std::stoull(text.substr(at + what.size()));
  return sum;
}

std::string probe_request(const std::string& local_ip, const std::string& server_ip, const std::string& transport,
                          int local_port, int server_port) {
  return plausible_invite({transport, local_ip + ":" + std::to_string(local_port),
                           server_ip + ":" + std::to_string(server_port), "", sdp_offer(local_ip)});
}

// The timeout covers the whole exchange, not each datagram. A failed bind, connect or send returns
// "" just as silence does.
std::string udp_exchange(unsigned short port, const std::string& from_ip, const std::string& request, int timeout_ms,
                         int expected_datagrams) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = ipv4(from_ip, 0), daemon = ipv4("127.0.0.1", port);
  std::string got;
  // Binding to `from_ip` lets a test appear as a chosen source, with port 0 leaving the port to
  // the kernel; connecting limits what is received to the daemon's address.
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

// The connection may still be in progress on return, so callers wait for POLLOUT before sending.
// They own the descriptor and must close it; on -1 it is already closed.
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
  // TCP may split the answers anywhere, so the whole stream so far is parsed again after each
  // read.
  while (ok && !mirrors_of(got, 1, mirror) && poll(&p, 1, remaining_ms(deadline)) > 0) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return ok && mirrors_of(got, 1, mirror) && mirror == request;
}

// Sends one UDP and one TCP probe per round, at least five rounds, and does not ask `progressed`
// before then. The 60 seconds are checked between rounds, so a slow round can overrun them.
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
  // The request is HTTP/1.0, so the page ends when the server closes; the result includes the
  // response headers.
  while (poll(&p, 1, 5000) > 0) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return page;
}

// Returns the last page fetched even if lines are still absent, so the caller must check it. Lines
// match as substrings: "x 1" is also found in "x 12".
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
  // std::stoi stops at the first character that is not a digit, so the log may go on after the
  // port; 0 means the line never came.
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(log.substr(at + mark.size())));
}

}  // namespace mirror::testing
