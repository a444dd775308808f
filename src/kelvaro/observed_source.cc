/*
 * Turns the daemon's own header and the top Via of a response into facts about the way there.
 * read_observed_source collects what one response says, merge combines two responses, and
 * public_view compares the outcome with the socket's own address and port. The reader sets address
 * and port together or not at all, and public_view relies on this: it reads the port after
 * checking only the address.
 */
#include "observed_source.h"

#include <vector>

#include "mirror_wire/mirror_wire.h"
#include "net_address/net_address.h"
#include "sip/sip.h"
#include "sip/sip_values.h"
#include "text/text.h"

namespace kelvaro {
namespace {

// Far above any honest value; anything longer is not read at all.
constexpr size_t MAX_LINE = 1024;

// Port 0 counts as unknown, like text that does not parse: an empty result does not equal 0 and is
// passed on as it is.
std::optional<unsigned short> port_of(std::string_view text) {
  auto port = sondar::parse_decimal<unsigned short>(text);
  if (port == 0) return std::nullopt;
  return port;
}

// The value of the first header named `name` (any case, or its compact
// form), or nullopt; an oversized one counts as absent.
std::optional<std::string_view> header_value(std::string_view block, std::string_view name) {
  sondar::sip::HeaderReader reader(block);
  while (auto field = reader.next()) {
    if (!sondar::sip::is_header(field->name, name)) continue;
    if (field->raw.size() > MAX_LINE) return std::nullopt;
    return field->value;
  }
  return std::nullopt;
}

void read_source_header(std::string_view block, ObservedSource& out) {
  auto value = header_value(block, sondar::mirror_wire::SOURCE_HEADER);
  if (!value) return;
  auto seen = sondar::mirror_wire::parse_source_value(*value);
  if (!seen || !sondar::is_ip_address(seen->address)) return;
  out.transport = transport_named(seen->transport);
  out.address = std::move(seen->address);
  out.port = seen->port;
}

void read_via(std::string_view block, ObservedSource& out) {
  auto value = header_value(block, "Via");
  if (!value) return;
  std::string_view first = sondar::sip::PartReader(*value, ',').next().value_or("");
  sondar::sip::ParamReader params(first, sondar::sip::find_unquoted(first, ';'));
  while (auto p = params.next()) {
    if (!p->has_value) continue;
    if (sondar::iequals(p->name, "received") && !out.via_received) {
      if (sondar::is_ip_address(p->value)) out.via_received = std::string(p->value);
    } else if (sondar::iequals(p->name, "rport") && !out.via_rport) {
      out.via_rport = port_of(p->value);
    }
  }
}

template <typename T>
std::optional<T> either(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

ObservedSource read_observed_source(std::string_view block) {
  ObservedSource out;
  read_source_header(block, out);
  read_via(block, out);
  return out;
}

ObservedSource merge(const ObservedSource& a, const ObservedSource& b) {
  ObservedSource out = a;
  // Taken as a group, so that an address is never paired with the other response's port; the Via
  // fields below are filled one by one.
  if (!a.address) {
    out.transport = b.transport;
    out.address = b.address;
    out.port = b.port;
  }
  out.via_received = either(a.via_received, b.via_received);
  out.via_rport = either(a.via_rport, b.via_rport);
  return out;
}

PublicView public_view(const ObservedSource& s, Transport transport, const std::string& local_ip,
                       unsigned short local_port) {
  PublicView v;
  if (s.address && s.transport == transport) {
    v.public_address = s.address;
    v.public_port = s.port;
    v.nat = *s.address != local_ip;
    if (local_port != 0) v.port_kept = *s.port == local_port;
    if (s.via_received)
      v.received_rewritten = *s.via_received != *s.address || (s.via_rport && *s.via_rport != *s.port);
  }
  return v;
}

}  // namespace kelvaro
