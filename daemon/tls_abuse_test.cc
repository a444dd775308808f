// The daemon's TLS port over real sockets: the mirror inside TLS, clients
// that never finish or cannot speak TLS 1.2, a handshake flood, and a
// certificate renewal on SIGHUP. Each test runs the real kelvaro-daemon.
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_under_test.h"
#include "mirror_wire/mirror_wire.h"
#include "tls_test_support.h"

namespace mirror::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Persistent and pipelined as over TCP, and the source header says tls.
TEST(DaemonTlsTest, MirrorsPipelinedRequestsOnOneConnection) {
  TlsDaemon d;
  ASSERT_NE(d.tls_port, 0);
  TlsClient client(d.tls_port, "127.0.0.1");
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.peer_pin(), d.certificate.pin());
  std::string request = probe_request("127.0.0.1", "127.0.0.1", "TLS"), mirrors, raw;
  ASSERT_TRUE(client.send(request + request + request));
  ASSERT_TRUE(client.read_mirrors(3, mirrors, raw));
  EXPECT_EQ(mirrors, request + request + request);
  auto answer = sondar::mirror_wire::read_answer(raw);
  ASSERT_TRUE(answer) << raw;
  auto seen = sondar::mirror_wire::source_of(answer->header_block);
  ASSERT_TRUE(seen) << raw;
  EXPECT_EQ(seen->transport + " " + seen->address, "tls 127.0.0.1");
  ASSERT_TRUE(client.send(request));  // the same connection, later
  ASSERT_TRUE(client.read_mirrors(1, mirrors, raw));
  EXPECT_EQ(mirrors, request);
  std::string log;
  EXPECT_TRUE(log_shows(d.daemon, log, "tls 127.0.0.1:"));
}

// A handshake begun and never finished holds its connection no longer than
// a silent TCP client would.
TEST(DaemonTlsTest, UnfinishedHandshakeClosedAtFirstByteTimeout) {
  TlsDaemon d({"--first-byte-timeout", "0.5"});
  const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (bool sends_something : {false, true}) {
    int fd = connect_from(d.tls_port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLOUT, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    if (sends_something) {
      ASSERT_EQ(send(fd, partial_hello.data(), partial_hello.size(), MSG_NOSIGNAL), 11);
    }
    EXPECT_TRUE(closed_within(fd, 10000)) << sends_something;
    close(fd);
  }
  std::string log;
  EXPECT_TRUE(log_shows(d.daemon, log, "tcp timed out"));
  EXPECT_TRUE(tls_probe(d.tls_port, "127.0.0.1"));
}

// What cannot speak TLS 1.2 or later is refused at once, counted in the
// summary line rather than logged one by one, and the port serves on.
TEST(DaemonTlsTest, OldVersionsAndPlainTextRefusedCleanly) {
  TlsDaemon d;
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsClient old(d.tls_port, "127.0.0.1", version);
    EXPECT_FALSE(old.handshake()) << version;
  }
  int fd = connect_from(d.tls_port, "127.0.0.1");
  pollfd p{fd, POLLOUT, 0};
  ASSERT_GT(poll(&p, 1, 2000), 0);
  std::string plain = probe_request("127.0.0.1", "127.0.0.1", "TCP"), got;
  ASSERT_EQ(send(fd, plain.data(), plain.size(), MSG_NOSIGNAL), static_cast<ssize_t>(plain.size()));
  EXPECT_TRUE(closed_within(fd, 5000, &got));
  close(fd);
  EXPECT_EQ(got.find("SIP/2.0"), std::string::npos) << "plain text must not be mirrored";
  if (!got.empty()) {
    EXPECT_EQ(got[0], '\x15') << "at most a TLS alert";
  }

  // Summary lines come at most once a second: add them up until all three show.
  unsigned long long failed = 0;
  for (auto deadline = Clock::now() + 10s; failed < 3 && Clock::now() < deadline;) {
    std::string more = d.daemon.read_log(300);
    for (size_t at = 0; (at = more.find("tls handshake failed ", at)) != std::string::npos; at += 21)
      failed += std::stoull(more.substr(at + 21));
  }
  EXPECT_EQ(failed, 3u);
  EXPECT_TRUE(tls_probe(d.tls_port, "127.0.0.1"));
}

// Many sources keep half-finished handshakes open, renewing each as soon
// as the daemon drops it: probes from elsewhere are still served, under the
// same per-source cap, room-making and first-byte limit as TCP.
TEST(DaemonTlsTest, HandshakeFloodLeavesRoomForProbes) {
  TlsDaemon d({"--max-connections", "64", "--max-connections-per-source", "8", "--first-byte-timeout", "0.5"});
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    std::vector<std::pair<int, std::string>> held;
    for (int s = 0; s < 12; ++s)
      for (int i = 0; i < 10; ++i) held.push_back({-1, "127.0.1." + std::to_string(100 + s)});
    while (!stop) {
      std::vector<pollfd> polls;
      for (auto& [fd, from] : held) {
        if (fd < 0 && (fd = connect_from(d.tls_port, from)) >= 0) {
          ++opened;
          send(fd, partial_hello.data(), partial_hello.size(), MSG_NOSIGNAL);  // may fail before connect: fine
        }
        polls.push_back({fd, POLLIN, 0});
      }
      poll(polls.data(), polls.size(), 50);
      char buf[4096];
      for (size_t i = 0; i < held.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (recv(held[i].first, buf, sizeof buf, 0) > 0) continue;
        close(held[i].first);
        held[i].first = -1;
      }
    }
    for (auto& h : held)
      if (h.first >= 0) close(h.first);
  });
  while (opened < 12 * 10) std::this_thread::sleep_for(10ms);
  int served = 0;
  for (int i = 0; i < 20; ++i) served += tls_probe(d.tls_port, "127.0.0." + std::to_string(2 + i % 4), 5000);
  stop = true;
  flood.join();
  EXPECT_EQ(served, 20);
  std::string log;
  EXPECT_TRUE(log_shows(d.daemon, log, "tcp refused per source"));
}

// SIGHUP: new connections get the renewed certificate, an open one keeps
// going, and a broken file leaves the last good certificate in place.
TEST(DaemonTlsTest, SighupReloadsCertificateWithoutDroppingConnections) {
  TlsDaemon d;
  TestCertificate renewed("mirror.test");
  TlsClient before(d.tls_port, "127.0.0.1");
  ASSERT_TRUE(before.handshake());
  EXPECT_EQ(before.peer_pin(), d.certificate.pin());

  renewed.copy_to(d.certificate.cert_file(), d.certificate.key_file());
  ASSERT_EQ(kill(d.daemon.pid(), SIGHUP), 0);
  std::string log;
  ASSERT_TRUE(log_shows(d.daemon, log, "tls certificate reloaded"));
  TlsClient after(d.tls_port, "127.0.0.1");
  ASSERT_TRUE(after.handshake());
  EXPECT_EQ(after.peer_pin(), renewed.pin());

  std::string request = probe_request("127.0.0.1", "127.0.0.1", "TLS"), mirrors, raw;
  ASSERT_TRUE(before.send(request));
  ASSERT_TRUE(before.read_mirrors(1, mirrors, raw));
  EXPECT_EQ(mirrors, request);

  { std::ofstream(d.certificate.cert_file(), std::ios::trunc) << "not a certificate\n"; }
  ASSERT_EQ(kill(d.daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(log_shows(d.daemon, log, "tls certificate not reloaded"));
  TlsClient later(d.tls_port, "127.0.0.1");
  ASSERT_TRUE(later.handshake());
  EXPECT_EQ(later.peer_pin(), renewed.pin());
}

// A key or chain that does not load stops the start with status 2 and a line
// naming the file, never any of its content.
TEST(DaemonTlsTest, BadCredentialsStopTheStart) {
  TestCertificate good("mirror.test"), other("other.test");
  const std::string missing = good.key_file() + ".missing";
  struct Case {
    std::string cert, key, says;
  } cases[] = {
      {good.cert_file(), missing, "cannot read the TLS key " + missing},
      {good.cert_file(), good.cert_file(), "no usable PEM private key in " + good.cert_file()},
      {good.cert_file(), other.key_file(), "the TLS key does not belong to the certificate in " + good.cert_file()},
      {good.key_file(), good.key_file(), "no usable PEM certificate chain in " + good.key_file()},
  };
  for (const auto& c : cases) {
    std::string command = std::string(KELVARO_DAEMON) + " --address 127.0.0.1 --port 0 --tls-port 0 --tls-cert " +
                          c.cert + " --tls-key " + c.key + " 2>&1; echo status=$?";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("kelvaro-daemon: " + c.says), std::string::npos) << out;
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace mirror::testing
