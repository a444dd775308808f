// kelvaro-loadgen: offers probe-like INVITEs to a mirror (kelvaro-daemon or
// anything that answers like it) as fast as it answers, and counts answers.
// A benchmark tool for scripts/bench-daemon, not installed.
//
//   kelvaro-loadgen udp  ADDR PORT [--seconds S] [--sockets K] [--window W]
//       K UDP sockets, each keeping W INVITEs outstanding, sent with sendmmsg
//       and read with recvmmsg. A socket that hears nothing for 100 ms while
//       it waits counts what it waits for as lost and starts again.
//   kelvaro-loadgen tcp-conn ADDR PORT [--seconds S] [--parallel C]
//       C connections at a time, one INVITE each, as the probe does: connect,
//       send, read both responses, close.
//
// Prints one line: mode=... sent=N answered=N lost=N seconds=S rate=R/s,
// an answer being the final (500) response.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mirror_wire/mirror_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno as the failed call left it, so call it straight after that call, before anything
// else can change errno.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelvaro-loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The branch, tags and Call-ID are fixed, so each INVITE of a run is the same bytes and is built
// once. Answers therefore can't be matched to single requests; the callers only count them.
// `transport` goes into both Via and Contact, and Content-Length is taken from the body, so the
// SDP can be edited freely.
std::string invite(const char* transport) {
  const std::string body =
      "v=0\r\no=kelvaro 8000 8000 IN IP4 10.0.0.2\r\ns=SIP Call\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
      "m=audio 8000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
  return std::string("INVITE sip:kelvaro-daemon@192.0.2.1 SIP/2.0\r\n") + "Via: SIP/2.0/" + transport +
         " 10.0.0.2:5060;rport;branch=z9hG4bKloadgen1\r\nMax-Forwards: 70\r\n"
         "From: \"Kelvaro\" <sip:kelvaro@probe.brenvik.invalid>;tag=loadgen1\r\n"
         "To: <sip:kelvaro-daemon@192.0.2.1>\r\nCall-ID: loadgen1@10.0.0.2\r\nCSeq: 1 INVITE\r\n"
         "Contact: <sip:kelvaro@10.0.0.2:5060;transport=" +
         transport +
         ">\r\nUser-Agent: Kelvaro\r\n"
         "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Goes by the status code alone, so the earlier response to the same INVITE isn't counted as a
// second answer.
bool is_final(std::string_view response) {
  return sondar::mirror_wire::status_code_of(response) == sondar::mirror_wire::BODY_STATUS.code;
}

// Every INVITE counted in `sent` ends up in exactly one of the other two, so at report time sent =
// answered + lost in both modes.
struct Totals {
  long sent = 0, answered = 0, lost = 0;
};

void report(const char* mode, const Totals& t, double seconds) {
  std::printf("mode=%s sent=%ld answered=%ld lost=%ld seconds=%.3f rate=%.0f/s\n", mode, t.sent, t.answered, t.lost,
              seconds, t.answered / seconds);
}

// Takes a literal IPv4 address, not a host name. inet_pton sets no errno for a malformed address,
// hence the message of its own instead of die().
sockaddr_in server_address(const char* addr, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "kelvaro-loadgen: not an IPv4 address: %s\n", addr);
    std::exit(2);
  }
  return sa;
}

// ---- UDP -------------------------------------------------------------------

struct UdpFlow {
  int fd = -1;
  int outstanding = 0;
  Clock::time_point last_heard;
};

void send_batch(UdpFlow& f, int count, const std::string& request, Totals& t) {
  if (count <= 0) return;
  // Both arrays get their full size first, because each message header keeps a pointer into `iov`.
  // All entries point at the one request, which the kernel only reads, so the const_cast is
  // harmless.
  std::vector<iovec> iov(count);
  std::vector<mmsghdr> msgs(count);
  for (int i = 0; i < count; ++i) {
    iov[i] = {const_cast<char*>(request.data()), request.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = sendmmsg(f.fd, msgs.data(), count, 0);
  if (n < 0) {
    // Passing conditions: a full queue, or an earlier datagram reported as refused on this
    // connected socket. Nothing is counted, and the main loop offers the same room again on its
    // next pass.
    if (errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED) return;
    die("sendmmsg");
  }
  // sendmmsg may take fewer than `count`; only those taken are counted, and the next top-up makes
  // good the rest.
  f.outstanding += n;
  t.sent += n;
}

int run_udp(const sockaddr_in& server, double seconds, int sockets, int window) {
  const std::string request = invite("UDP");
  int ep = epoll_create1(0);
  std::vector<UdpFlow> flows(sockets);
  Totals t;
  auto start = Clock::now();
  for (int i = 0; i < sockets; ++i) {
    UdpFlow& f = flows[i];
    f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (f.fd < 0) die("socket");
    int size = 4 << 20;
    setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Connecting a UDP socket fixes its destination, so the messages need no address, and limits
    // what it receives to datagrams from the server.
    if (connect(f.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) die("connect");
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev);
    f.last_heard = start;
    send_batch(f, window, request, t);
  }
  constexpr int BATCH = 64;
  std::vector<std::array<char, 2048>> bufs(BATCH);
  std::vector<iovec> iov(BATCH);
  std::vector<mmsghdr> msgs(BATCH);
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool sending = true;
  for (;;) {
    auto now = Clock::now();
    if (sending && now >= end) sending = false;
    if (!sending) {
      bool waiting = false;
      for (auto& f : flows) waiting |= f.outstanding > 0;
      // After the end nothing new is sent, but answers under way get up to 200 ms to arrive; the
      // loop leaves sooner if no socket is waiting.
      if (!waiting || now >= end + std::chrono::milliseconds(200)) break;
    }
    epoll_event events[64];
    // The 20 ms limit keeps the loss check and the top-up below running even when no socket has
    // anything to read.
    int n = epoll_wait(ep, events, 64, 20);
    now = Clock::now();
    for (int e = 0; e < n; ++e) {
      UdpFlow& f = flows[events[e].data.u32];
      for (;;) {
        for (int i = 0; i < BATCH; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(f.fd, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          // An answer can arrive after its INVITE was written off as lost. The test on
          // `outstanding` keeps the count from going below zero then.
          if (is_final(std::string_view(bufs[i].data(), msgs[i].msg_len)) && f.outstanding > 0) {
            --f.outstanding;
            ++t.answered;
          }
        }
        f.last_heard = now;
        // A short batch means the queue was emptied. The epoll registration is level-triggered, so
        // anything arriving later is reported by the next wait.
        if (got < BATCH) break;
      }
    }
    for (auto& f : flows) {
      // Silence is judged per socket, not per INVITE: while other answers keep coming, a dropped
      // one goes on holding its place in the window.
      if (f.outstanding > 0 && now - f.last_heard > std::chrono::milliseconds(100)) {
        t.lost += f.outstanding;  // dropped somewhere; start this socket afresh
        f.outstanding = 0;
        f.last_heard = now;
      }
      // Refills the window: with a window of 32 and 20 outstanding, 12 are sent. A full window
      // gives 0, which send_batch ignores.
      if (sending) send_batch(f, window - f.outstanding, request, t);
    }
  }
  for (auto& f : flows) {
    t.lost += f.outstanding;
    close(f.fd);
  }
  // The wait for late answers isn't part of the measured time, though the answers that came in
  // during it are counted.
  double took = std::chrono::duration<double>(std::min(Clock::now(), end) - start).count();
  report("udp", t, took);
  return 0;
}

// ---- TCP, one connection per INVITE -------------------------------------------

struct TcpSlot {
  int fd = -1;
  size_t written = 0;
  std::string received;
};

// Both responses complete in `data` (each header block plus its Content-Length).

int run_tcp_conn(const sockaddr_in& server, double seconds, int parallel) {
  const std::string request = invite("TCP");
  int ep = epoll_create1(0);
  std::vector<TcpSlot> slots(parallel);
  Totals t;
  bool sending = true;
  // Overwrites the slot without closing its descriptor, so finish() has to close it first. Once
  // sending has stopped the slot stays empty, which is how the run winds down.
  auto open_slot = [&](int i) {
    TcpSlot& s = slots[i];
    s = TcpSlot{};
    if (!sending) return;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) die("socket");
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally reports EINPROGRESS; the socket turning writable, or
    // EPOLLERR, tells the outcome later.
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0 && errno != EINPROGRESS)
      die("connect");
    ++t.sent;
    epoll_event ev{EPOLLOUT | EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  // Closing the descriptor also takes it out of the epoll set. On return the slot may already hold
  // a new connection, so the caller must leave this event alone afterwards.
  auto finish = [&](int i, bool ok) {
    TcpSlot& s = slots[i];
    close(s.fd);
    ok ? ++t.answered : ++t.lost;
    open_slot(i);
  };
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < parallel; ++i) open_slot(i);
  char buf[4096];
  for (;;) {
    auto now = Clock::now();
    if (sending && now >= end) sending = false;
    bool open = false;
    for (auto& s : slots) open |= s.fd >= 0;
    // Connections still open at the end get up to 2 seconds to finish.
    if (!open || now >= end + std::chrono::seconds(2)) break;
    epoll_event events[256];
    int n = epoll_wait(ep, events, 256, 20);
    for (int e = 0; e < n; ++e) {
      int i = static_cast<int>(events[e].data.u32);
      TcpSlot& s = slots[i];
      if (s.fd < 0) continue;
      if (events[e].events & EPOLLERR) {
        finish(i, false);
        continue;
      }
      if ((events[e].events & EPOLLOUT) && s.written < request.size()) {
        // A send may take only part of the request; `written` remembers where the next one goes
        // on. MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE that
        // would end the program.
        ssize_t w = send(s.fd, request.data() + s.written, request.size() - s.written, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          finish(i, false);
          continue;
        }
        if (w > 0) s.written += static_cast<size_t>(w);
        if (s.written == request.size()) {
          // With the request out, only reading matters. Left registered for EPOLLOUT, a writable
          // socket would wake every epoll_wait at once.
          epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
          epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLHUP)) {
        ssize_t r = recv(s.fd, buf, sizeof buf, 0);
        if (r > 0) {
          s.received.append(buf, static_cast<size_t>(r));
          // The responses may come in pieces, so all bytes received so far are parsed again after
          // each read, until two answers are there. The second decides whether the connection
          // counts as answered.
          auto answers = sondar::mirror_wire::read_answers(s.received);
          if (answers.size() >= 2) finish(i, answers[1].code == sondar::mirror_wire::BODY_STATUS.code);
        } else if (r == 0 || errno != EAGAIN) {
          // The peer closed, or reading failed, before both answers were in.
          finish(i, false);
        }
      }
    }
  }
  // What the grace period didn't finish counts as lost.
  for (auto& s : slots)
    if (s.fd >= 0) {
      close(s.fd);
      ++t.lost;
    }
  double took = std::chrono::duration<double>(std::min(Clock::now(), end) - start).count();
  report("tcp-conn", t, took);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvaro-loadgen udp ADDR PORT [--seconds S] [--sockets K] [--window W]\n"
               "       kelvaro-loadgen tcp-conn ADDR PORT [--seconds S] [--parallel C]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  sockaddr_in server = server_address(argv[2], argv[3]);
  double seconds = 3;
  int sockets = 4, window = 32, parallel = 16;
  for (int i = 4; i < argc; ++i) {
    std::string opt = argv[i];
    // Every option takes a value, so a last argument standing alone is an error.
    if (i + 1 >= argc) return usage();
    double v = std::atof(argv[++i]);
    // atof gives 0 for text that is no number, so this refuses that along with zero and negative
    // values.
    if (v <= 0) return usage();
    if (opt == "--seconds")
      seconds = v;
    else if (opt == "--sockets")
      sockets = static_cast<int>(v);
    else if (opt == "--window")
      window = static_cast<int>(v);
    else if (opt == "--parallel")
      parallel = static_cast<int>(v);
    else
      return usage();
  }
  // Options are accepted in either mode; those of the other mode have no effect.
  if (mode == "udp") return run_udp(server, seconds, sockets, window);
  if (mode == "tcp-conn") return run_tcp_conn(server, seconds, parallel);
  return usage();
}
