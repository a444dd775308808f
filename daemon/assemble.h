#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "mirror.h"
#include "selfmark/selfmark.h"

namespace mirror {

struct RequestLimits {
  size_t max_header = 16384;  // request line and headers, with the empty line
  size_t max_body = 8192;     // the probe's body is about 250 bytes
};

/// How the bytes handed to assemble() are framed.
enum class Framing {
  Stream,    // TCP: a request ends where its Content-Length says; more may follow
  Datagram,  // UDP: the bytes are one whole request
};

namespace assembled {
struct NeedMore {};
/// A whole request: `head` is the request line and headers up to and
/// including the empty line, `body` what follows; `consumed` counts the bytes
/// it took from the front of the input (the next request starts there).
struct Complete {
  std::string_view head;
  std::string_view body;
  size_t consumed = 0;
  DialogLines dialog;                   // the head's fields the answers copy
  sondar::selfmark::MarkedFields mark;  // the From and Call-ID values, for the self-check
  bool options = false;                 // an OPTIONS, to be answered as a health check rather than mirrored
};
/// Not a request the daemon answers. `head` is the header block when one was
/// found (a TCP refusal copies its dialog headers), else empty.
struct Bad {
  const char* why;
  std::string_view head;
};
}  // namespace assembled

using Assembled = std::variant<assembled::NeedMore, assembled::Complete, assembled::Bad>;

/// Frames and checks the request at the front of `bytes`. Answered are only
/// plausible INVITEs and OPTIONS (monitors and load balancers check a SIP
/// server with the latter), held to the same rules: request line
/// "INVITE <sip: or sips: URI> SIP/2.0" (runs
/// of blanks between and after the elements allowed; no headers in the URI);
/// one From, To, Call-ID and CSeq ("<number below 2^31> INVITE", the method of its request line) and at least
/// one well-formed Via (compact forms, any case, folding and blanks around
/// the colon all count); quoted strings closed in From, To and Contact; a
/// Date, if any, in GMT; at most one Content-Length, a number, required over
/// a stream; all within the limits. Over a datagram the body is everything
/// after the head, whatever Content-Length says, so that a body changed on
/// the way without its length reaches the mirror as it arrived. Pure: looks
/// only at `bytes`, allocates nothing.
Assembled assemble(std::string_view bytes, const RequestLimits& limits, Framing framing);

}  // namespace mirror
