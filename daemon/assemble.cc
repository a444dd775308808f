#include "assemble.h"

#include <optional>

#include "sip/sip.h"
#include "sip/sip_values.h"
#include "text/text.h"

namespace mirror {
namespace {

using assembled::Bad;
using assembled::Complete;
using assembled::NeedMore;
using sondar::iequals;
using sondar::sip::HeaderField;
using sondar::sip::is_token;

// The methods answered: INVITE is mirrored, OPTIONS gets a health answer.
constexpr std::string_view INVITE = "INVITE";
constexpr std::string_view OPTIONS = "OPTIONS";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next run of non-blank characters of `rest`, taken off its front with the blanks before it.
std::string_view next_word(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

// "<method> <SIP URI> SIP/2.0", liberal in its blanks: a mirror exists to show
// what arrived, so runs of spaces or tabs between the elements or after the
// last one are taken as they are. The URI may not carry headers ("?"): a
// Request-URI never does.
bool plausible_request_line(std::string_view line, std::string_view method) {
  std::string_view first = next_word(line);
  std::string_view uri = next_word(line);
  std::string_view version = next_word(line);
  return first == method && sondar::sip::is_sip_uri(uri) && uri.find('?') == std::string_view::npos &&
         iequals(version, "SIP/2.0") && next_word(line).empty();
}

// Each value of a Via: "SIP/2.0/transport sent-by" and parameters, none of
// them empty. The sent-by is taken as it is (the mirror shows what arrived),
// as long as it has no blank or control character in it.
bool plausible_via(std::string_view value) {
  sondar::sip::PartReader values(value, ',');
  while (auto part = values.next()) {
    auto via = sondar::sip::parse_via(*part);
    if (!via || !iequals(via->protocol, "SIP") || via->version != "2.0") return false;
    for (char c : via->sent_by)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    sondar::sip::ParamReader params(*part, via->params);
    while (auto p = params.next())
      if (!is_token(p->name) || (p->has_value && p->value.empty())) return false;
  }
  return true;
}

// "1234 INVITE": a number below 2^31 and the request's own method.
bool plausible_cseq(std::string_view value, std::string_view method) {
  auto cseq = sondar::sip::parse_cseq(value);
  return cseq && cseq->method == method;
}

// What the header fields of one request say, as far as the daemon reads them.
struct HeaderFacts {
  std::string_view method;
  int via = 0, from = 0, to = 0, call_id = 0, cseq = 0, length_fields = 0;
  std::optional<size_t> length;   // the Content-Length, when one was a number
  const char* problem = nullptr;  // the first fault found, if any
  DialogLines dialog;
  sondar::selfmark::MarkedFields mark;

  void note(const char* why) {
    if (!problem) problem = why;
  }

  void read(const HeaderField& f) {
    if (f.name.empty()) return note("malformed header line");
    const std::string_view name = f.canonical;
    if (DialogLines::copied(name)) dialog.add(f.raw, name == "Via");
    if (name == "Via") {
      ++via;
      if (!plausible_via(f.value)) note("malformed Via");
    } else if (name == "From" || name == "To") {
      ++(name == "From" ? from : to);
      if (name == "From") mark.from = f.value;
      if (f.value.empty()) note("empty From or To");
      if (!sondar::sip::quotes_closed(f.value)) note("unterminated quoted string");
    } else if (name == "Contact") {
      if (!sondar::sip::quotes_closed(f.value)) note("unterminated quoted string");
    } else if (name == "Call-ID") {
      ++call_id;
      mark.call_id = f.value;
      if (f.value.empty()) note("empty Call-ID");
    } else if (name == "CSeq") {
      ++cseq;
      if (!plausible_cseq(f.value, method)) note("malformed CSeq");
    } else if (name == "Content-Length") {
      ++length_fields;
      length = sondar::parse_decimal<size_t>(f.value);
      if (!length) note("bad Content-Length");
    } else if (name == "Date") {
      // RFC 1123 dates in SIP are always in GMT.
      if (f.value.size() < 3 || f.value.substr(f.value.size() - 3) != "GMT") note("malformed Date");
    }
  }

  const char* verdict() const {
    if (!(via && from && to && call_id && cseq)) return "missing Via, From, To, Call-ID or CSeq";
    if (from > 1 || to > 1 || call_id > 1 || cseq > 1 || length_fields > 1)
      return "repeated From, To, Call-ID, CSeq or Content-Length";
    return problem;
  }
};

}  // namespace

Assembled assemble(std::string_view bytes, const RequestLimits& limits, Framing framing) {
  // Junk is refused as soon as it shows, not after max_header bytes of it.
  auto starts = [&](std::string_view method) {
    std::string_view start = bytes.substr(0, method.size());
    return start == method.substr(0, start.size()) && (bytes.size() <= method.size() || is_blank(bytes[method.size()]));
  };
  const bool options = starts(OPTIONS);
  if (!options && !starts(INVITE)) return Bad{"not an INVITE", {}};
  const std::string_view method = options ? OPTIONS : INVITE;

  size_t end = bytes.substr(0, limits.max_header).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= limits.max_header) return Bad{"header block too large", {}};
    if (framing == Framing::Datagram) return Bad{"no end of header block", {}};
    return NeedMore{};
  }
  std::string_view head = bytes.substr(0, end + 4);
  if (!plausible_request_line(head.substr(0, head.find("\r\n")), method))
    return Bad{options ? "not a SIP OPTIONS request line" : "not a SIP INVITE request line", head};

  HeaderFacts facts;
  facts.method = method;
  sondar::sip::HeaderReader reader(sondar::sip::header_section(head));
  while (auto field = reader.next()) facts.read(*field);
  if (const char* why = facts.verdict()) return Bad{why, head};
  size_t body_size = facts.length.value_or(0);
  if (body_size > limits.max_body) return Bad{"body too large", head};

  if (framing == Framing::Datagram) {
    std::string_view body = bytes.substr(head.size());
    if (body.size() > limits.max_body) return Bad{"body too large", head};
    return Complete{head, body, bytes.size(), facts.dialog, facts.mark, options};
  }
  // Over a stream only Content-Length tells where the next request begins.
  if (!facts.length) return Bad{"no Content-Length (required over TCP)", head};
  if (bytes.size() - head.size() < body_size) return NeedMore{};
  return Complete{head,   bytes.substr(head.size(), body_size), head.size() + body_size, facts.dialog, facts.mark,
                  options};
}

}  // namespace mirror
