#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mirror {

/// Where a request came from, as the daemon saw it.
struct Source {
  std::string_view transport;  // "udp" or "tcp"
  std::string_view address;    // numeric, IPv4-mapped IPv6 shown as IPv4, no brackets
  unsigned short port = 0;
};

/// A Via header line with the observed source written into its first value
/// (RFC 3581): an "rport" parameter gets the port, any "received" parameter is
/// replaced by one with the address at the value's end.
std::string via_with_source(std::string_view via_line, const Source& source);
void append_via_with_source(std::string& out, std::string_view via_line, const Source& source);

/// A SIP response with `code` and `reason`, the request's Via (the top one
/// carrying the observed source), From, To, Call-ID and CSeq copied,
/// "Server: KelvaroDaemon", the source in "X-Kelvaro-Source" (Base64, so that
/// a router rewriting addresses in SIP text leaves it alone) and `body`.
std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body,
                          const Source& source);
void append_response(std::string& out, int code, std::string_view reason, std::string_view request_header,
                     std::string_view body, const Source& source);

/// The two responses that mirror a request split into `head` (request line and
/// header lines up to and including the empty line) and `body`: a 100 carrying
/// Base64(head), then a 500 carrying Base64(body).
std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body,
                                                     const Source& source);

/// The same two responses appended one after the other to `out`, which
/// allocates nothing once it has the room; answers the size of the first.
size_t append_mirror_responses(std::string& out, std::string_view head, std::string_view body, const Source& source);

}  // namespace mirror
