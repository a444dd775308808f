/*
 * Takes one line of SIP or SDP text apart into named, typed fields. parse_line settles the kind of
 * line in a fixed order (blank, SDP, header, request line, other) and hands the value to the
 * helper for that kind. The helpers append to the result's own field list through Fields, so field
 * order follows the order of parsing. Where a value lacks the form a helper expects, add_tokens
 * splits it generically instead. Token and parameter loops ask full() before each addition and put
 * what is left into one "rest" field.
 */
#include "sip_fields.h"

#include <algorithm>

#include "net_address/net_address.h"
#include "observed_source.h"
#include "sip/sip.h"
#include "sip/sip_values.h"
#include "text/text.h"

namespace kelvaro {
namespace {

using sondar::to_lower;
using sondar::trim;
constexpr auto npos = std::string_view::npos;

// Beyond these a line is compared as one piece of text.
constexpr size_t MAX_PARSED_LINE = 4096;
constexpr size_t MAX_FIELDS = 48;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The views point into the caller's text, which must outlive them. Runs of blanks count as one
// separator, and leading or trailing blanks give no empty parts.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Holds a reference to the caller's vector, so it must not outlive it. add() itself does not check
// the limit; loops whose length depends on the input ask full() first.
class Fields {
 public:
  explicit Fields(std::vector<Field>& out) : out_(out) {}
  // True from 47 fields on, one short of MAX_FIELDS, which leaves a place for the "rest" field.
  bool full() const { return out_.size() + 1 >= MAX_FIELDS; }
  void add(std::string name, std::string_view value, FieldType type) {
    out_.push_back({std::move(name), std::string(value), type});
  }

 private:
  std::vector<Field>& out_;
};

// Any text: its tokens (an address as a host, a number after an address and
// a colon as a port) and its shape, the separators between them.
void add_tokens(Fields& f, std::string_view text) {
  static constexpr std::string_view SEPARATORS = " \t,;<>@=\"?&()[]/:";
  std::string shape;
  bool after_host = false;
  size_t i = 0, n = 0;
  while (i < text.size()) {
    char c = text[i];
    if (SEPARATORS.find(c) != npos) {
      if (is_blank(c)) {
        // A blank enters the shape only right after a token, and the next separator removes it
        // again. "a , b" and "a,b" both give "*,*", while "a b" gives "* *".
        if (!shape.empty() && shape.back() == '*') shape += ' ';
      } else {
        if (!shape.empty() && shape.back() == ' ') shape.pop_back();
        shape += c;
        if (c != ':') after_host = false;
      }
      ++i;
      continue;
    }
    // The unread remainder goes into one field, so the shape below covers only the tokens before
    // it.
    if (f.full()) {
      f.add("rest", text.substr(i), FieldType::Text);
      break;
    }
    size_t start = i;
    while (i < text.size() && SEPARATORS.find(text[i]) == npos) ++i;
    std::string_view token = text.substr(start, i - start);
    bool port = after_host && !shape.empty() && shape.back() == ':' && token.find_first_not_of("0123456789") == npos;
    bool host = sondar::is_ip_address(token);
    f.add("token." + std::to_string(n++), token, host ? FieldType::Host : port ? FieldType::Port : FieldType::Text);
    after_host = host;
    shape += '*';
  }
  while (!shape.empty() && shape.back() == ' ') shape.pop_back();
  f.add("shape", shape, FieldType::Text);
}

void add_hostport(Fields& f, const std::string& prefix, std::string_view hostport) {
  auto split = sondar::sip::split_host_port(hostport);
  f.add(prefix + ".host", split.host, FieldType::Host);
  if (split.port) f.add(prefix + ".port", *split.port, FieldType::Port);
}

FieldType param_type(std::string_view name) {
  if (name == "branch" || name == "tag") return FieldType::Identifier;
  if (name == "received" || name == "maddr") return FieldType::Host;
  if (name == "rport") return FieldType::Port;
  return FieldType::Text;
}

// The parameters of `text` from its ';' at `first` on.
void add_params(Fields& f, const std::string& prefix, std::string_view text, size_t first) {
  // Covers both a missing ';' and a last ';' with nothing but blanks behind it.
  if (first == npos || trim(text.substr(first + 1)).empty()) return;
  sondar::sip::ParamReader params(text, first);
  while (auto p = params.next()) {
    if (f.full()) {
      f.add(prefix + "rest", text.substr(p->begin), FieldType::Text);
      return;
    }
    // Lower case makes "Branch" and "branch" the same field and lets param_type match; the value
    // keeps its case.
    std::string name = to_lower(p->name);
    f.add(prefix + name, p->value, param_type(name));
  }
}

void add_uri(Fields& f, const std::string& prefix, std::string_view uri) {
  uri = trim(uri);
  size_t colon = uri.find(':');
  std::string scheme = colon == npos ? "" : to_lower(uri.substr(0, colon));
  // Also taken when there is no colon, as the scheme is then empty. Past this point colon is a
  // valid position.
  if (scheme != "sip" && scheme != "sips") {
    add_tokens(f, uri);
    return;
  }
  f.add(prefix + ".scheme", scheme, FieldType::Text);
  std::string_view rest = uri.substr(colon + 1);
  // The headers go first, so that an '@' among them is not taken for the end of the user part:
  // "a@h?x=b@c" gives headers "x=b@c" and leaves "a@h".
  if (size_t q = rest.find('?'); q != npos) {
    f.add(prefix + ".headers", rest.substr(q + 1), FieldType::Text);
    rest = rest.substr(0, q);
  }
  // The last '@' ends the user part. Cutting it off before looking for ';' keeps a semicolon
  // inside the user from starting the parameters.
  if (size_t at = rest.rfind('@'); at != npos) {
    f.add(prefix + ".user", rest.substr(0, at), FieldType::Text);
    rest = rest.substr(at + 1);
  }
  size_t semi = sondar::sip::find_unquoted(rest, ';');
  add_hostport(f, prefix, rest.substr(0, semi));
  add_params(f, prefix + ".param.", rest, semi);
}

// To, From, Contact, Route and the like: [display] <uri> ;params, or uri ;params.
void add_name_addr(Fields& f, std::string_view value) {
  if (value == "*") {
    f.add("value", value, FieldType::Text);
    return;
  }
  auto address = sondar::sip::parse_name_addr(value);
  if (!address) {
    add_tokens(f, value);
    return;
  }
  if (!address->display.empty()) f.add("display", address->display, FieldType::Text);
  add_uri(f, "uri", address->uri);
  std::string_view after = value.substr(address->end);
  // Only the first address is taken apart; what follows an unquoted comma is kept as text in
  // "more".
  size_t comma = sondar::sip::find_unquoted(after, ',');
  std::string_view params = trim(after.substr(0, comma));
  if (!params.empty() && params.front() == ';')
    add_params(f, "param.", params, 0);
  else if (!params.empty())
    f.add("after", params, FieldType::Text);
  if (comma != npos) f.add("more", trim(after.substr(comma + 1)), FieldType::Text);
}

// "SIP / 2.0 / UDP host:port;params": the protocol may have blanks around its slashes.
void add_via(Fields& f, std::string_view value) {
  size_t first = value.find('/');
  size_t second = first == npos ? npos : value.find('/', first + 1);
  if (second == npos) {
    add_tokens(f, value);
    return;
  }
  size_t i = second + 1;
  while (i < value.size() && is_blank(value[i])) ++i;
  while (i < value.size() && !is_blank(value[i])) ++i;
  std::string protocol;
  // Dropping the blanks makes "SIP / 2.0 / UDP" and "SIP/2.0/UDP" the same protocol value.
  for (char c : value.substr(0, i))
    if (!is_blank(c)) protocol += c;
  f.add("protocol", protocol, FieldType::Text);
  std::string_view rest = value.substr(i);
  size_t comma = sondar::sip::find_unquoted(rest, ',');
  // The comma is cut before the ';' is sought, so parameters of a second Via never count as the
  // first one's.
  std::string_view first_via = rest.substr(0, comma);
  size_t semi = sondar::sip::find_unquoted(first_via, ';');
  add_hostport(f, "sent_by", first_via.substr(0, semi));
  add_params(f, "param.", first_via, semi);
  if (comma != npos) f.add("more", trim(rest.substr(comma + 1)), FieldType::Text);
}

void add_header_value(Fields& f, std::string_view canonical, std::string_view value) {
  if (canonical == "Via") {
    add_via(f, value);
  } else if (canonical == "To" || canonical == "From" || canonical == "Contact" || canonical == "Record-Route" ||
             canonical == "Route" || canonical == "Reply-To") {
    add_name_addr(f, value);
  } else if (canonical == "Call-ID") {
    // Without an '@' the whole value is the call_id and no host field is added.
    size_t at = value.find('@');
    f.add("call_id", value.substr(0, at), FieldType::Identifier);
    if (at != npos) f.add("call_id.host", value.substr(at + 1), FieldType::Host);
  } else if (canonical == "CSeq") {
    auto parts = split_blanks(value);
    if (parts.size() != 2) return add_tokens(f, value);
    f.add("cseq.number", parts[0], FieldType::Identifier);
    f.add("cseq.method", parts[1], FieldType::Text);
  } else if (canonical == "Max-Forwards" || canonical == "Content-Length") {
    f.add("number", value, FieldType::Number);
  } else {
    add_tokens(f, value);
  }
}

void add_sdp_value(Fields& f, char type, std::string_view value) {
  auto parts = split_blanks(value);
  // A wrong number of parts falls through to add_tokens, so the indexes below are always in range.
  if (type == 'o' && parts.size() == 6) {
    f.add("o.username", parts[0], FieldType::Text);
    f.add("o.session_id", parts[1], FieldType::Identifier);
    f.add("o.session_version", parts[2], FieldType::Identifier);
    f.add("o.network", std::string(parts[3]) + " " + std::string(parts[4]), FieldType::Text);
    f.add("o.address", parts[5], FieldType::Host);
  } else if (type == 'c' && parts.size() == 3) {
    f.add("c.network", std::string(parts[0]) + " " + std::string(parts[1]), FieldType::Text);
    size_t slash = parts[2].find('/');
    f.add("c.address", parts[2].substr(0, slash), FieldType::Host);
    if (slash != npos) f.add("c.ttl", parts[2].substr(slash + 1), FieldType::Text);
  } else if (type == 'm' && parts.size() >= 3 && parts.size() < MAX_FIELDS) {
    // "audio 49170/2 RTP/AVP 0 8" gives media "audio", port "49170", port_count "2" and formats
    // "RTP/AVP 0 8". Joining the formats keeps the field count fixed however many are listed.
    f.add("m.media", parts[0], FieldType::Text);
    size_t slash = parts[1].find('/');
    f.add("m.port", parts[1].substr(0, slash), FieldType::Port);
    if (slash != npos) f.add("m.port_count", parts[1].substr(slash + 1), FieldType::Text);
    std::string formats;
    for (size_t i = 2; i < parts.size(); ++i) formats += (i > 2 ? " " : "") + std::string(parts[i]);
    f.add("m.protocol_and_formats", formats, FieldType::Text);
  } else {
    add_tokens(f, value);
  }
}

// The colon test keeps out a line such as "Subject: hello SIP/2.0", whose first part ends in ':'.
// A status line like "SIP/2.0 200 OK" fails on its third part.
bool is_request_line(const std::vector<std::string_view>& parts) {
  return parts.size() == 3 && parts[0].find(':') == npos && parts[2].size() >= 4 &&
         sondar::iequals(parts[2].substr(0, 4), "SIP/");
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
  ParsedLine p;
  Fields f(p.fields);
  // A line of exactly 4096 bytes is still parsed. Longer SDP and header lines keep their shape and
  // key, so they can still be paired, but their value stays in one field.
  const bool whole = line.size() > MAX_PARSED_LINE;
  if (line.empty()) {
    p.shape = LineShape::Blank;
    p.key = "blank";
    return p;
  }
  // Comes before the header test because SDP values may hold colons, as in "a=rtpmap:0 PCMU/8000".
  if (line.size() >= 2 && line[1] == '=' && line[0] >= 'a' && line[0] <= 'z') {
    p.shape = LineShape::Sdp;
    p.key = std::string("sdp:") + line[0];
    if (whole)
      f.add("value", line.substr(2), FieldType::Text);
    else
      add_sdp_value(f, line[0], line.substr(2));
    return p;
  }
  if (auto header = sondar::sip::parse_header_field(line)) {
    p.shape = LineShape::Header;
    p.canonical = std::string(header->canonical);
    // A header without a registered name is keyed by its own name in lower case.
    p.key = to_lower(header->canonical.empty() ? header->name : header->canonical);
    f.add("name", header->name, FieldType::Name);
    if (whole)
      f.add("value", header->value, FieldType::Text);
    else
      add_header_value(f, header->canonical, header->value);
    return p;
  }
  // An overlong request line is not recognised as one; it ends below under the key "other" with a
  // single value field.
  if (!whole) {
    auto parts = split_blanks(line);
    if (is_request_line(parts)) {
      p.shape = LineShape::RequestLine;
      p.key = "request_line";
      f.add("method", parts[0], FieldType::Text);
      add_uri(f, "uri", parts[1]);
      f.add("version", parts[2], FieldType::Text);
      return p;
    }
  }
  // The shape keeps its default, LineShape::Other.
  p.key = "other";
  if (whole)
    f.add("value", line, FieldType::Text);
  else
    add_tokens(f, line);
  return p;
}

}  // namespace kelvaro
