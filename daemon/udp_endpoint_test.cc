// The UDP hot path in its steady state: every served datagram answered with
// both replies, and no heap allocation per datagram. Its own program, since
// it counts allocations by replacing the global operator new.
#include "udp_endpoint.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "invite.h"
#include "recorded_log.h"

// GCC takes the free() of our own operator delete for a mismatch once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace mirror {
namespace {

using asio::ip::udp;

const std::string BODY =
    "v=0\r\no=abcdefgh 12345678 1234567 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 1234 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n";
const std::string REQUEST = [] {
  testing::Invite invite;
  invite.body = BODY;
  return testing::plausible_invite(invite);
}();

TEST(UdpEndpointTest, BatchesAreAnsweredWithoutAllocatingPerDatagram) {
  asio::io_context io;
  Counters counters;
  testing::RecordedLog log({}, testing::RecordedLog::Keep::CountOnly);  // storing lines would allocate
  RequestHandler handler(RequestLimits{}, counters, log);
  RateLimiter rates(0, 0);
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpEndpoint endpoint(std::move(server), 16384 + 8192, handler, rates, counters);
  endpoint.start();

  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{2, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), endpoint.port());
  std::string reply(65536, '\0');
  // Sends `n` requests in bursts of up to 40 (more than one batch in flight
  // now and then), runs the loop, and answers how many replies came back.
  auto exchange = [&](size_t n) {
    size_t replies = 0;
    for (size_t sent = 0; sent < n;) {
      size_t burst = std::min<size_t>(40, n - sent);
      for (size_t i = 0; i < burst; ++i) client.send_to(asio::buffer(REQUEST), to);
      sent += burst;
      for (size_t got = 0; got < 2 * burst; ++got) {
        while (!client.available()) io.run_one_for(std::chrono::milliseconds(10));
        size_t len = client.receive(asio::buffer(reply));
        replies += reply.compare(0, 8, "SIP/2.0 ") == 0 && len > 0;
      }
    }
    return replies;
  };
  ASSERT_EQ(exchange(200), 400u);  // warm-up: buffers and the loop's handler memory get their room
  size_t before = allocations.load();
  ASSERT_EQ(exchange(2000), 4000u);
  size_t per_thousand = (allocations.load() - before) / 2;
  // Allocating per datagram gives 1000 or more.
  EXPECT_LT(per_thousand, 20u) << "allocations per 1000 datagrams";
  EXPECT_EQ(counters.probes_served_udp.load(), 2200u);
  EXPECT_EQ(log.count(), 2200u);
}

}  // namespace
}  // namespace mirror
