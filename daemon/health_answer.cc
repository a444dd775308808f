#include "health_answer.h"

#include <cstdint>

#include "digest/siphash.h"
#include "sip/sip.h"
#include "sip/sip_values.h"

namespace mirror {
namespace {

// Whether a To value already carries a tag: a parameter after the address
// (after "<...>" in the name-addr form), outside quoted strings.
bool has_tag(std::string_view to) {
  auto address = sondar::sip::parse_name_addr(to);
  return address && sondar::sip::find_param(to, sondar::sip::find_unquoted(to, ';', address->end), "tag");
}

// A stateless server's tag: the same for every retransmission of a request,
// different between dialogs (RFC 3261 8.2.6.2 wants one in every final answer).
void append_tag(std::string& out, std::string_view call_id, std::string_view from) {
  // Not a secret: any fixed key gives the same-per-request, different-per-dialog tag.
  static constexpr sondar::digest::SipHash24::Key KEY{'k', 'e', 'l', 'v', 'a', 'r', 'o', '-',
                                                      'h', 'e', 'a', 'l', 't', 'h', 't', 'g'};
  const uint64_t h = sondar::digest::SipHash24(KEY).update(call_id).update(from).final();
  out += ";tag=";
  for (int shift = 60; shift >= 0; shift -= 4) out += "0123456789abcdef"[(h >> shift) & 0xf];
}

}  // namespace

size_t append_health_answer(std::string& out, std::string_view head, const Source& source) {
  const size_t start = out.size();
  std::string_view call_id, from;
  sondar::sip::HeaderReader ids(sondar::sip::header_section(head));
  while (auto field = ids.next()) {
    if (field->canonical == "Call-ID") call_id = field->value;
    if (field->canonical == "From") from = field->value;
  }
  out += "SIP/2.0 200 OK\r\n";
  bool top_via = true;
  sondar::sip::HeaderReader reader(sondar::sip::header_section(head));
  while (auto field = reader.next()) {
    if (!DialogLines::copied(field->canonical)) continue;
    if (top_via && field->canonical == "Via") {
      top_via = false;
      append_via_with_source(out, field->raw, source);
    } else if (field->canonical == "To" && !has_tag(field->value)) {
      out.append(sondar::sip::trim_lws(field->raw));
      append_tag(out, call_id, from);
    } else {
      out.append(field->raw);
    }
    out += "\r\n";
  }
  out.append(sondar::mirror_wire::SERVER_LINE);
  out += "Allow: INVITE, OPTIONS\r\nContent-Length: 0\r\n\r\n";
  return out.size() - start;
}

}  // namespace mirror
