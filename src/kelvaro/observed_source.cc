#include "observed_source.h"

#include <vector>

#include "base64/base64.h"
#include "net_address/net_address.h"
#include "sip/sip.h"
#include "sip/sip_values.h"
#include "text/text.h"

namespace kelvaro {
namespace {

// Far above any honest value; anything longer is not read at all.
constexpr size_t MAX_LINE = 1024;
constexpr size_t MAX_SOURCE_TEXT = 128;

std::optional<unsigned short> port_of(std::string_view text) {
  auto port = sondar::parse_decimal<unsigned short>(text);
  if (port == 0) return std::nullopt;
  return port;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = sondar::sip::find_unquoted(text, sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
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
  auto value = header_value(block, "X-Kelvaro-Source");
  if (!value || value->size() > MAX_SOURCE_TEXT) return;
  std::string text = sondar::base64_decode(*value);
  std::vector<std::string_view> parts = split(text, ' ');
  if (parts.size() != 3) return;
  auto transport = transport_named(parts[0]);
  auto port = port_of(parts[2]);
  if (!transport || !sondar::is_ip_address(parts[1]) || !port) return;
  out.transport = transport;
  out.address = std::string(parts[1]);
  out.port = port;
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
