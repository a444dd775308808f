#include "assemble.h"

#include "sip_headers.h"

namespace mirror {
namespace {

using assembled::Bad;
using assembled::Complete;
using assembled::NeedMore;

constexpr std::string_view METHOD = "INVITE ";
constexpr std::string_view VERSION = " SIP/2.0";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// "INVITE sip:user@host SIP/2.0": one URI with a SIP scheme and something
// after it, no blanks or control characters inside.
bool plausible_request_line(std::string_view line) {
  if (line.substr(0, METHOD.size()) != METHOD) return false;
  if (line.size() < METHOD.size() + VERSION.size() || line.substr(line.size() - VERSION.size()) != VERSION)
    return false;
  std::string_view uri = line.substr(METHOD.size(), line.size() - METHOD.size() - VERSION.size());
  size_t scheme = starts_with_nocase(uri, "sip:") ? 4 : starts_with_nocase(uri, "sips:") ? 5 : 0;
  if (scheme == 0 || uri.size() == scheme) return false;
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// -1: not a number.
long long parse_length(std::string_view value) {
  if (value.empty() || value.size() > 12) return -1;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Assembled assemble(std::string_view bytes, const RequestLimits& limits, Framing framing) {
  // Junk is refused as soon as it shows, not after max_header bytes of it.
  std::string_view start = bytes.substr(0, METHOD.size());
  if (start != METHOD.substr(0, start.size())) return Bad{"not an INVITE", {}};

  size_t end = bytes.substr(0, limits.max_header).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= limits.max_header) return Bad{"header block too large", {}};
    if (framing == Framing::datagram) return Bad{"no end of header block", {}};
    return NeedMore{};
  }
  std::string_view head = bytes.substr(0, end + 4);
  if (!plausible_request_line(head.substr(0, head.find("\r\n")))) return Bad{"not a SIP INVITE request line", head};

  bool via = false, from = false, to = false, call_id = false, cseq = false;
  long long length = -2;  // -2: no Content-Length
  for_each_header_line(head, [&](std::string_view line) {
    std::string_view name = header_name(line);
    via |= is_header(name, "via", "v");
    from |= is_header(name, "from", "f");
    to |= is_header(name, "to", "t");
    call_id |= is_header(name, "call-id", "i");
    cseq |= is_header(name, "cseq", "");
    if (length == -2 && is_header(name, "content-length", "l")) length = parse_length(header_value(line));
  });
  if (!(via && from && to && call_id && cseq)) return Bad{"missing Via, From, To, Call-ID or CSeq", head};
  if (length == -1) return Bad{"bad Content-Length", head};
  size_t body_size = length < 0 ? 0 : static_cast<size_t>(length);
  if (body_size > limits.max_body) return Bad{"body too large", head};

  if (framing == Framing::datagram) {
    std::string_view body = bytes.substr(head.size());
    if (body.size() > limits.max_body) return Bad{"body too large", head};
    return Complete{head, body, bytes.size()};
  }
  if (bytes.size() - head.size() < body_size) return NeedMore{};
  return Complete{head, bytes.substr(head.size(), body_size), head.size() + body_size};
}

}  // namespace mirror
