#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The values inside SIP header fields (RFC 3261 section 25, RFC 5118 for IPv6):
// comma-separated lists, parameters, Via, name-addr, CSeq, host:port. Every
// result is a view into the caller's text and nothing here allocates, so the
// daemon can read each request with it. What to accept is the caller's call:
// these read the shape, the caller judges the parts.
namespace sondar::sip {

/// Like find_unquoted(), and also skipping `<...>`: in a name-addr the URI
/// between angle brackets may hold ',' and ';' of its own.
size_t find_outside_brackets(std::string_view text, char c, size_t from = 0);

/// The parts of `text` between separators `sep` outside quoted strings (and
/// outside `<...>` when `brackets`), as written: not trimmed, empty parts
/// included ("a,,b" gives "a", "", "b"; "" gives one empty part).
class PartReader {
 public:
  PartReader(std::string_view text, char sep, bool brackets = false) : text_(text), sep_(sep), brackets_(brackets) {}

  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  char sep_;
  bool brackets_;
  bool done_ = false;
};

/// One parameter: `name` or `name=value`, LWS trimmed around both.
struct Param {
  std::string_view name;
  std::string_view value;  // empty without '='
  bool has_value = false;  // whether '=' was written
  size_t begin = 0;        // where the parameter starts in the reader's text: just past its ';'
  size_t end = 0;          // where it ends: at the next ';' or the end of the text
};

/// The parameters of `text` from the ';' at offset `first` (npos: none) to
/// its end, separated by ';' outside quoted strings; an empty one (";;", a
/// trailing ';') comes back as an empty Param. Offsets index `text`, so a
/// writer can copy, drop or replace each parameter where it stands.
class ParamReader {
 public:
  ParamReader(std::string_view text, size_t first) : text_(text), pos_(first) {}

  std::optional<Param> next();

 private:
  std::string_view text_;
  size_t pos_;
};

/// The first parameter of `text` (from the ';' at `first`) named `name`, case ignored.
std::optional<Param> find_param(std::string_view text, size_t first, std::string_view name);

/// host [":" port] as written: IPv6 brackets taken off, LWS trimmed, the port
/// text present whenever a ':' follows the host. A bare IPv6 address (two or
/// more colons, no brackets) is all host: its last group is no port.
struct HostPortText {
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;  // the host was an IPv6 reference "[...]"
};

/// Splits without judging: "[::1" gives the whole text as host, "h:" an empty port.
HostPortText split_host_port(std::string_view text);

/// A well-formed host:port.
struct HostPort {
  std::string_view host;  // a host name, an IPv4 address, or an IPv6 address without brackets
  std::optional<uint16_t> port;
  bool ipv6 = false;
};

/// Parses host [":" port] strictly: a host name (letters, digits, '-', '.'),
/// an IPv4 address, or an IPv6 reference "[...]" with an optional port; a bare
/// IPv6 address (as the received= parameter may carry) without one. No value
/// for anything else: empty host or port, a port above 65535, a bracket left open.
std::optional<HostPort> parse_host_port(std::string_view text);

/// One via-parm: "SIP / 2.0 / UDP sent-by ;params". LWS is allowed around the
/// slashes and needed before the sent-by.
struct Via {
  std::string_view protocol;               // "SIP"
  std::string_view version;                // "2.0"
  std::string_view transport;              // "UDP"
  std::string_view sent_by;                // host[:port] as written, LWS trimmed, not judged
  size_t params = std::string_view::npos;  // offset of the ';' before the first parameter, if any
};

/// One value of a Via header (split the field at ',' first). No value when
/// the protocol is not three tokens joined by '/', or the sent-by is missing.
std::optional<Via> parse_via(std::string_view value);

/// One name-addr ("Bob" <sip:b@h>;tag=1) or addr-spec (sip:b@h;tag=1): the
/// name-addr form when a '<' comes before any ';' outside quoted strings. In
/// the addr-spec form ';' and ',' end the URI, so parameters there are the
/// field's. Split a list (PartReader with brackets) before reading its values.
struct NameAddr {
  std::string_view display;  // as written, quotes kept, LWS trimmed; empty when none
  std::string_view uri;      // between the brackets, or the addr-spec, LWS trimmed
  bool bracketed = false;
  size_t end = 0;  // offset just past the address ('>' or the addr-spec's end): parameters follow
};

/// No value when a '<' has no '>' after it.
std::optional<NameAddr> parse_name_addr(std::string_view value);

/// "1234 INVITE": a sequence number below 2^31 and a method token.
struct CSeq {
  uint32_t number = 0;
  std::string_view method;
};

std::optional<CSeq> parse_cseq(std::string_view value);

}  // namespace sondar::sip
