#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "mirror_wire/mirror_wire.h"

namespace mirror {

/// Where a request came from, as the daemon saw it.
using Source = sondar::mirror_wire::Source;

/// The header fields a response copies from its request, as written and in
/// order: every Via, From, To, Call-ID and CSeq (the dialog and the route
/// back). Noted while the request is read, so that building the answers
/// reads it no second time; a request with more of them than fit is read
/// again from its head.
struct DialogLines {
  static constexpr size_t CAPACITY = 16;
  /// Whether a field of this canonical name is copied.
  static bool copied(std::string_view canonical) {
    return canonical == "Via" || canonical == "From" || canonical == "To" || canonical == "Call-ID" ||
           canonical == "CSeq";
  }
  void add(std::string_view raw, bool via) {
    if (count == CAPACITY) {
      complete = false;
      return;
    }
    if (via && top_via == CAPACITY) top_via = count;
    lines[count++] = raw;
  }
  std::array<std::string_view, CAPACITY> lines;
  size_t count = 0;
  size_t top_via = CAPACITY;  // index of the first Via, CAPACITY when none
  bool complete = true;       // false when they did not all fit, or were not noted: read the head again
};

/// A Via header line with the observed source written into its first value
/// (RFC 3581): an "rport" parameter gets the port, any "received" parameter is
/// replaced by one with the address at the value's end.
std::string via_with_source(std::string_view via_line, const Source& source);
void append_via_with_source(std::string& out, std::string_view via_line, const Source& source);

/// A SIP response with `code` and `reason`, the request's Via (the top one
/// carrying the observed source), From, To, Call-ID and CSeq copied, the
/// answer headers of sondar::mirror_wire (the daemon's name, the source) and `body`.
std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body,
                          const Source& source);
void append_response(std::string& out, int code, std::string_view reason, std::string_view request_header,
                     std::string_view body, const Source& source);

/// The two responses that mirror a request split into `head` (request line and
/// header lines up to and including the empty line) and `body`: the answer
/// pair of sondar::mirror_wire.
std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body,
                                                     const Source& source);

/// The same two responses appended one after the other to `out`, which
/// allocates nothing once it has the room; answers the size of the first.
/// `dialog` are the head's copied fields, when its reader noted them.
size_t append_mirror_responses(std::string& out, std::string_view head, std::string_view body, const Source& source);
size_t append_mirror_responses(std::string& out, std::string_view head, std::string_view body,
                               const DialogLines& dialog, const Source& source);

}  // namespace mirror
