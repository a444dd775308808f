// Hostile TLS clients against a kelvaro-daemon, as figures (no pass/fail),
// on loopback and bounded in time: for scripts/bench-daemon-abuse.
//
//   kelvaro-tls-attack DAEMON [DAEMON-ARG]...
//
// renegotiation, key updates: one client renews its flood for 10 s against
//   a one-loop daemon while UDP and TCP probes run; prints the probes'
//   slowest answer, how long the daemon let a flooding connection live
//   after its handshake, and how much the daemon grew (VmHWM - VmRSS at rest)
// hellos: 500 connections each send a 9-byte hello declaring 128 KiB;
//   prints the daemon's growth and whether a TLS probe was served meanwhile
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "daemon_under_test.h"
#include "tls_test_support.h"

using namespace mirror::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void flood(const std::vector<std::string>& extra, bool tls12) {
  TlsDaemon d(extra);
  const long at_rest = d.daemon.rss_kb();
  std::atomic<bool> stop{false};
  std::atomic<double> longest_life{0};
  std::atomic<int> connections{0};
  std::thread attacker([&] {
    std::string hellos;
    for (int i = 0; i < 1000; ++i) hellos.append("\x01\x00\x00\x00", 4);
    while (!stop) {
      TlsClient client(d.tls_port, source(200), tls12 ? TLS1_2_VERSION : 0);
      if (tls12) SSL_set_cipher_list(client.ssl(), "ECDHE-ECDSA-AES128-GCM-SHA256");
      if (!client.handshake(15000)) continue;
      ++connections;
      auto began = Clock::now();
      if (tls12) {
        Tls12Records records(client.ssl());
        for (int i = 0; i < 100000 && !stop; ++i) {
          std::string r = records.seal(SSL3_RT_HANDSHAKE, hellos);
          if (send(client.fd(), r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) break;
        }
      } else {
        for (int i = 0; i < 100000 && !stop && client.key_update(); ++i) {
        }
      }
      closed_within(client.fd(), 60000);
      longest_life = std::max(longest_life.load(), ms_since(began));
    }
  });
  std::vector<double> udp, tcp;
  int missed = 0;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    for (auto [name, times] : {std::pair{"udp", &udp}, std::pair{"tcp", &tcp}}) {
      auto t = Clock::now();
      if (probe(d.daemon.port(), name, "127.0.0.1", 15000))
        times->push_back(ms_since(t));
      else
        ++missed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  attacker.join();
  auto slowest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf(
      "%-13s probes %zu answered, %d missed; slowest udp %.0f ms, tcp %.0f ms; flooding connections %d, "
      "longest lived %.1f s; daemon grew %.1f MB\n",
      tls12 ? "renegotiation" : "key updates", udp.size() + tcp.size(), missed, slowest(udp), slowest(tcp),
      connections.load(), longest_life / 1000, (d.daemon.peak_rss_kb() - at_rest) / 1024.0);
}

void hellos(const std::vector<std::string>& extra) {
  TlsDaemon d(extra);
  const long at_rest = d.daemon.rss_kb();
  const std::string hello("\x16\x03\x01\x40\x00\x01\x02\x00\x00", 9);
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = connect_from(d.tls_port, source(1 + i / 16));
    pollfd p{fd, POLLOUT, 0};
    if (fd < 0 || poll(&p, 1, 5000) <= 0) continue;
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long held = d.daemon.rss_kb() - at_rest;
  TlsClient client(d.tls_port, "127.0.0.2");
  bool pinned = client.handshake(10000) && client.peer_pin() == d.certificate.pin();
  std::string request = probe_request("127.0.0.2", "127.0.0.1", "TLS"), mirrors, raw;
  bool served = pinned && client.send(request) && client.read_mirrors(1, mirrors, raw, 10000) && mirrors == request;
  int open = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    open += poll(&p, 1, 0) == 0 || recv(fd, &c, 1, MSG_DONTWAIT) > 0;
    close(fd);
  }
  std::printf("%-13s 500 sent, %d still open after 1 s; daemon holds %.1f MB more (peak %.1f MB); pinned probe %s\n",
              "hellos", open, held / 1024.0, (d.daemon.peak_rss_kb() - at_rest) / 1024.0,
              served ? "served" : "NOT served");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvaro-tls-attack DAEMON [DAEMON-ARG]...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  setenv("KELVARO_DAEMON", argv[1], 1);
  std::vector<std::string> extra(argv + 2, argv + argc);
  flood(extra, true);
  flood(extra, false);
  std::vector<std::string> many = extra;
  many.insert(many.end(), {"--max-connections", "1000"});
  hellos(many);
  return 0;
}
