#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "assemble.h"
#include "counters.h"
#include "log_json.h"
#include "log_sink.h"
#include "mirror.h"

namespace mirror {

/// The most bytes the two UDP replies to a request of `request` bytes may
/// take together: three times the request, or the request and 2 KiB for a
/// small one (a bodiless INVITE's mirror is about three times its size).
/// With the per-source bucket this bounds what a forged source can be sent.
constexpr size_t max_udp_replies(size_t request) { return std::max(3 * request, request + 2048); }
/// The largest UDP payload over IPv4; a reply must fit in one datagram.
inline constexpr size_t MAX_UDP_PAYLOAD = 65507;

/// What the daemon does with the bytes of requests, whatever carried them:
/// frame and check them, build the mirror (or the health answer to an
/// OPTIONS), count, log one line per probe served and per TCP INVITE refused.
class RequestHandler {
 public:
  RequestHandler(const RequestLimits& limits, Counters& counters, LogSink& log, LogFormat format = LogFormat::Text)
      : limits_(limits), counters_(counters), log_(log), format_(format) {}

  struct StreamResult {
    size_t consumed = 0;       // bytes answered, to be dropped from the front of the input
    bool close = false;        // bad input was answered with a 400: close once it is sent
    bool out_of_room = false;  // a whole request was left unanswered: `room` refused its answer
  };
  /// Asked before each TCP answer is built, with the most bytes it can take:
  /// whether they may be allocated.
  using Room = std::function<bool(size_t bytes)>;
  /// TCP: answers every whole request at the front of `input` in order,
  /// appending the responses to `out`, as long as `room` grants them.
  /// With `tls`, the bytes came decrypted from a TLS connection: the
  /// responses and the log say "tls" and the TLS counters count.
  StreamResult on_stream(std::string_view input, const asio::ip::address& address, unsigned short port,
                         std::string& out, const Room& room, bool tls = false);

  /// Sizes of the two replies to a datagram; both 0 when nothing is to be sent.
  struct Replies {
    size_t first = 0;
    size_t second = 0;
  };
  /// UDP: appends the two replies to one datagram to `out`, or nothing (not a
  /// plausible INVITE, or replies over max_udp_replies() or a datagram's
  /// size); to an OPTIONS the one health answer (`second` 0). Allocates nothing once `out` and the log line have their
  /// room.
  Replies on_datagram(std::string_view datagram, const asio::ip::address& address, unsigned short port,
                      std::string& out);

 private:
  void start_line(const Source& source);                       // time, transport, address:port
  void start_json_line();                                      // the priority under journald, nothing else
  std::string_view shown_address(const Source& source) const;  // empty under --log-sources none
  // Judges the request, counts its verdict and logs it.
  void log_served(const Source& source, const assembled::Complete& request, size_t bytes);
  void log_refused(const Source& source, std::string_view why);
  RequestLimits limits_;
  Counters& counters_;
  LogSink& log_;
  LogFormat format_;
  std::string line_;  // the log line being built, its room kept from one to the next
};

/// The most bytes the two responses mirroring a request with a head of
/// `head_size` and a body of `body_size` bytes can take (or a 400 to it),
/// wherever it came from.
size_t answer_size_bound(size_t head_size, size_t body_size);

/// An address as the responses and the log show it, written into `text`
/// without allocating: IPv4 clients of a dual-stack socket (::ffff:a.b.c.d)
/// as plain IPv4.
using AddressText = std::array<char, 96>;
std::string_view address_text(const asio::ip::address& address, AddressText& text);

}  // namespace mirror
