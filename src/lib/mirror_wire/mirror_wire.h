#pragma once

// How the mirror daemon answers a mirrored request, and how its answers are
// read back: the one place the daemon, the probe, the load generator and the
// tests take these facts from.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64/base64.h"

namespace sondar::mirror_wire {

/// The daemon's name, in the Server header of every answer.
inline constexpr std::string_view SERVER_TOKEN = "KelvaroDaemon";
inline constexpr std::string_view SERVER_LINE = "Server: KelvaroDaemon\r\n";
/// Where the daemon saw the request come from: Base64 of "TRANSPORT ADDRESS
/// PORT", so that a router rewriting addresses in SIP text leaves it alone.
inline constexpr std::string_view SOURCE_HEADER = "X-Kelvaro-Source";
inline constexpr std::string_view CONTENT_TYPE_LINE = "Content-Type: text/plain\r\n";

/// Transport names as the source header writes them.
inline constexpr std::string_view UDP = "udp";
inline constexpr std::string_view TCP = "tcp";
inline constexpr std::string_view TLS = "tls";
inline constexpr std::array<std::string_view, 3> TRANSPORT_NAMES = {UDP, TCP, TLS};

/// A mirrored request is answered by a pair: the first carries Base64(head),
/// the request line and header lines up to and including the empty line; the
/// second Base64(body).
struct Status {
  int code;
  std::string_view reason;
};
inline constexpr Status HEAD_STATUS{100, "Trying"};
inline constexpr Status BODY_STATUS{500, "Mirrored"};

/// Longest address the source header carries; longest source header value a reader accepts.
inline constexpr size_t MAX_SOURCE_ADDRESS = 64;
inline constexpr size_t MAX_SOURCE_VALUE = 128;

/// Where a request came from, as the daemon saw it.
struct Source {
  std::string_view transport;  // one of TRANSPORT_NAMES
  std::string_view address;    // numeric, IPv4-mapped IPv6 shown as IPv4, no brackets
  unsigned short port = 0;
};

/// The same, read back from an answer.
struct SeenSource {
  std::string transport;
  std::string address;
  unsigned short port = 0;
  bool operator==(const SeenSource&) const = default;
};

/// "SIP/2.0 CODE REASON\r\n".
void append_status_line(std::string& out, Status status);

/// The source header's value (Base64), allocating nothing once `out` has the room.
void append_source_value(std::string& out, const Source& source);
std::string source_value(const Source& source);

/// The source a header value names: a known transport, an address of the
/// characters of numeric addresses and a port of 1..65535; no value for
/// anything else or a value longer than MAX_SOURCE_VALUE.
std::optional<SeenSource> parse_source_value(std::string_view value);

/// What follows the copied request fields in every answer: the Server, the
/// source and the Content-Type lines.
void append_answer_headers(std::string& out, const Source& source);

/// "Content-Length: N", the empty line and Base64(`part`).
void append_encoded_part(std::string& out, std::string_view part);

/// The answer pair to a request split into `head` and `body`, appended to
/// `out` one after the other; allocates nothing once `out` has the room.
/// `append_fields(out)` writes the header lines copied from the request, each
/// with its line end. Answers the size of the first.
template <typename AppendFields>
size_t append_answer_pair(std::string& out, std::string_view head, std::string_view body, const Source& source,
                          AppendFields&& append_fields) {
  const size_t start = out.size();
  append_status_line(out, HEAD_STATUS);
  const size_t headers = out.size();
  append_fields(out);
  append_answer_headers(out, source);
  const size_t headers_size = out.size() - headers;
  append_encoded_part(out, head);
  const size_t first = out.size() - start;
  append_status_line(out, BODY_STATUS);
  // The second has the first's header lines: copied rather than built again.
  // Room first, so that the copy's source stays where it is.
  out.reserve(out.size() + headers_size + 48 + sondar::base64_size(body.size()));
  out.append(out.data() + headers, headers_size);
  append_encoded_part(out, body);
  return first;
}

/// The body length a header block (the status line left out) announces: the
/// value of the first Content-Length header (any case, or its compact form
/// "l") that is a number; 0 when none. Too many digits for the type give
/// `on_overflow`.
unsigned long long content_length_of(std::string_view header_block, unsigned long long on_overflow = ~0ULL);

/// What an answer of the pair carries: its body decoded.
std::string part_of(std::string_view body);

/// Whether a header block names the daemon: its Server line's text anywhere
/// in it, in any case.
bool names_daemon(std::string_view header_block);

/// The source the first source header of a header block names.
std::optional<SeenSource> source_of(std::string_view header_block);

/// The code of a status line "SIP/2.0 NNN ...".
std::optional<int> status_code_of(std::string_view answer);

/// One answer as read from a stream.
struct Answer {
  int code = 0;
  std::string_view header_block;  // after the status line, up to and including the empty line
  std::string_view body;          // as sent: Base64 for the pair
  size_t size = 0;                // the whole answer
  std::string part() const { return part_of(body); }
};

/// The answer at the start of `stream`; no value when it is not whole yet or
/// has no status line.
std::optional<Answer> read_answer(std::string_view stream);

/// Every whole answer from the start of `stream`, up to the first that is not.
std::vector<Answer> read_answers(std::string_view stream);

/// The decoded parts of `answers` joined: the request as the daemon got it,
/// when they are its pairs.
std::string mirrored(const std::vector<Answer>& answers);

}  // namespace sondar::mirror_wire
