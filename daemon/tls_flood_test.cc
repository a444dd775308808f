// Hostile TLS clients against the real kelvaro-daemon: work that carries no
// request (renegotiation, key updates), hellos that would make it allocate,
// handshakes beyond a source's rate, and suites without forward secrecy.
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_under_test.h"
#include "tls_test_support.h"

namespace mirror::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* TLS12_GCM = "ECDHE-ECDSA-AES128-GCM-SHA256";

// A record's worth of empty ClientHellos: each one, read after the
// handshake, is a renegotiation the daemon would otherwise answer with an alert.
std::string empty_client_hellos() {
  std::string hellos;
  for (int i = 0; i < 1000; ++i) hellos.append("\x01\x00\x00\x00", 4);
  return hellos;
}

// Renegotiates (TLS 1.2) or asks for key updates (TLS 1.3) over an open
// connection until the daemon stops taking them or `stop` is set.
void abuse(TlsClient& client, bool tls12, const std::atomic<bool>& stop) {
  if (tls12) {
    Tls12Records records(client.ssl());
    const std::string hellos = empty_client_hellos();
    for (int i = 0; i < 1000 && !stop; ++i) {
      std::string record = records.seal(SSL3_RT_HANDSHAKE, hellos);
      if (send(client.fd(), record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) break;
    }
  } else {
    for (int i = 0; i < 1000 && !stop && client.key_update(); ++i) {
    }
  }
}

// Writes to connections the daemon has closed fail rather than stop the test.
const bool SIGPIPE_IGNORED = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

void raise_fd_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
  setrlimit(RLIMIT_NOFILE, &limit);
}

// With the first-byte and idle limits out of the way, only the daemon's own
// guard can end these connections: a renegotiation at once, key updates
// after a few with no request between them.
TEST(DaemonTlsFloodTest, RenegotiationAndKeyUpdateFloodsEndTheConnection) {
  TlsDaemon d({"--first-byte-timeout", "3600", "--idle-timeout", "3600"});
  const std::atomic<bool> never{false};
  {
    TlsClient client(d.tls_port, "127.0.0.1", TLS1_2_VERSION);
    SSL_set_cipher_list(client.ssl(), TLS12_GCM);
    ASSERT_TRUE(client.handshake());
    abuse(client, true, never);
    EXPECT_TRUE(closed_within(client.fd(), 30000)) << "renegotiation";
  }
  {
    TlsClient client(d.tls_port, "127.0.0.1");
    ASSERT_TRUE(client.handshake());
    ASSERT_EQ(SSL_version(client.ssl()), TLS1_3_VERSION);
    // A few key updates between requests are a client's right.
    std::string request = probe_request("127.0.0.1", "127.0.0.1", "TLS"), mirrors, raw;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.key_update()) << round << " " << i;
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.read_mirrors(1, mirrors, raw, 10000)) << round;
      EXPECT_EQ(mirrors, request);
    }
    abuse(client, false, never);
    EXPECT_TRUE(closed_within(client.fd(), 30000)) << "key updates";
  }
  EXPECT_TRUE(d.daemon.alive());
  EXPECT_TRUE(tls_probe(d.tls_port, "127.0.0.1", 10000));
}

// One event loop, and a client that renews both floods as fast as it can:
// probes over UDP and TCP are still answered while it runs, and the daemon
// does not grow with the work the flood makes it do.
TEST(DaemonTlsFloodTest, FloodsLeaveTheLoopToOtherClients) {
  TlsDaemon d({"--tls-rate", "0"});
  [[maybe_unused]] const long at_rest = d.daemon.rss_kb();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread flood([&] {
    while (!stop) {
      const bool tls12 = rounds % 2 == 0;
      TlsClient client(d.tls_port, source(200), tls12 ? TLS1_2_VERSION : 0);
      if (tls12) SSL_set_cipher_list(client.ssl(), TLS12_GCM);
      if (client.handshake(10000)) abuse(client, tls12, stop);
      ++rounds;
    }
  });
  while (rounds < 4) std::this_thread::sleep_for(10ms);
  const int before = rounds;
  ProbeCount probes = probe_until(d.daemon.port(), [&] { return rounds > before; });
  const int after = rounds;
  stop = true;
  flood.join();
  EXPECT_EQ(probes.answered, probes.sent);
  EXPECT_GT(after, before) << "the flood ran on while the probes were answered";
  EXPECT_TRUE(d.daemon.alive());
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back for its checks
  EXPECT_LE(d.daemon.peak_rss_kb() - at_rest, 16 * 1024);
#endif
}

// Hellos that declare far more than any real ClientHello are refused before
// the daemon makes room for them; plausible ones left hanging are counted
// under the byte cap, and a pinned probe is served through both floods.
TEST(DaemonTlsFloodTest, HangingHellosStayWithinTheByteCap) {
  raise_fd_limit(4096);
  const long cap_kb = 8 * 1024;
  TlsDaemon d({"--max-buffered", std::to_string(cap_kb * 1024), "--max-connections", "2000", "--tls-rate", "0",
               "--first-byte-timeout", "600", "--idle-timeout", "600"});
  [[maybe_unused]] const long at_rest = d.daemon.rss_kb();
  struct Flood {
    std::string hello;  // a record header and a ClientHello header, nothing more
    bool refused;       // closed by the daemon without waiting for a limit
  } floods[] = {
      {std::string("\x16\x03\x01\x40\x00\x01\x02\x00\x00", 9), true},   // declares 128 KiB
      {std::string("\x16\x03\x01\x3e\x84\x01\x00\x3e\x80", 9), false},  // declares 16000 bytes
  };
  for (const Flood& f : floods) {
    std::vector<int> fds;
    for (int i = 0; i < 500; ++i) {
      int fd = connect_from(d.tls_port, source(1 + i / 16));
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLOUT, 0};
      ASSERT_GT(poll(&p, 1, 10000), 0);
      ASSERT_EQ(send(fd, f.hello.data(), f.hello.size(), MSG_NOSIGNAL), 9);
      fds.push_back(fd);
    }
    int closed = 0;
    for (int fd : fds) closed += f.refused && closed_within(fd, 30000);
    if (f.refused) {
      EXPECT_EQ(closed, 500);
    }
    TlsClient probe(d.tls_port, "127.0.0.2");
    ASSERT_TRUE(probe.handshake(10000));
    EXPECT_EQ(probe.peer_pin(), d.certificate.pin());
    std::string request = probe_request("127.0.0.2", "127.0.0.1", "TLS"), mirrors, raw;
    ASSERT_TRUE(probe.send(request));
    EXPECT_TRUE(probe.read_mirrors(1, mirrors, raw, 10000)) << f.refused;
    EXPECT_EQ(mirrors, request);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back for its checks
    EXPECT_LE(d.daemon.peak_rss_kb() - at_rest, cap_kb + 16 * 1024) << f.refused;
#endif
    for (int fd : fds) close(fd);
  }
  std::string log;
  EXPECT_TRUE(log_shows(d.daemon, log, "tls handshake failed"));
  EXPECT_TRUE(log_shows(d.daemon, log, "tcp refused over buffer cap"));
}

// TLS 1.2 only with ECDHE and AEAD, whatever the key: static RSA key
// exchange and CBC suites fail the handshake.
TEST(DaemonTlsFloodTest, Tls12SuitesHaveForwardSecrecy) {
  TlsDaemon d({}, /*rsa=*/true);
  const struct {
    const char* suites;
    bool agreed;
  } cases[] = {
      {"AES128-SHA", false},           {"AES256-GCM-SHA384", false},          {"AES128-SHA256", false},
      {"ECDHE-RSA-AES128-SHA", false}, {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : cases) {
    TlsClient client(d.tls_port, "127.0.0.1", TLS1_2_VERSION);
    SSL_set_cipher_list(client.ssl(), c.suites);
    EXPECT_EQ(client.handshake(10000), c.agreed) << c.suites;
    if (c.agreed) {
      EXPECT_EQ(client.cipher(), c.suites);
    }
  }
  EXPECT_TRUE(tls_probe(d.tls_port, "127.0.0.1", 10000));  // TLS 1.3 as before
}

// New TLS connections beyond a source's rate are closed before their
// handshake, counted; other sources are served.
TEST(DaemonTlsFloodTest, HandshakesPerSourceAreRateLimited) {
  TlsDaemon d({"--tls-rate", "1"});
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    TlsClient client(d.tls_port, source(7));
    done += client.handshake(10000);
  }
  EXPECT_LT(done, 20);
  EXPECT_GE(done, 1);
  std::string log;
  EXPECT_TRUE(log_shows(d.daemon, log, "tls refused over handshake rate"));
  EXPECT_TRUE(tls_probe(d.tls_port, "127.0.0.2", 10000));
}

}  // namespace
}  // namespace mirror::testing
