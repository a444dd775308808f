#include "observed_source.h"

#include <vector>

#include <asio/ip/address.hpp>

#include "mirror_wire/mirror_wire.h"
#include "sip/sip.h"
#include "text/text.h"

namespace kelvaro {
namespace {

// Far above any honest value; anything longer is not read at all.
constexpr size_t MAX_LINE = 1024;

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
  auto value = header_value(block, sondar::mirror_wire::SOURCE_HEADER);
  if (!value) return;
  auto seen = sondar::mirror_wire::parse_source_value(*value);
  if (!seen || !is_ip_address(seen->address)) return;
  out.transport = transport_named(seen->transport);
  out.address = std::move(seen->address);
  out.port = seen->port;
}

void read_via(std::string_view block, ObservedSource& out) {
  auto value = header_value(block, "Via");
  if (!value) return;
  std::string_view first = value->substr(0, sondar::sip::find_unquoted(*value, ','));
  std::vector<std::string_view> params = split(first, ';');
  for (size_t i = 1; i < params.size(); ++i) {
    std::string_view p = sondar::trim(params[i]);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = sondar::trim(p.substr(0, eq));
    std::string_view v = sondar::trim(p.substr(eq + 1));
    if (sondar::iequals(name, "received") && !out.via_received) {
      if (is_ip_address(v)) out.via_received = std::string(v);
    } else if (sondar::iequals(name, "rport") && !out.via_rport) {
      out.via_rport = port_of(v);
    }
  }
}

template <typename T>
std::optional<T> either(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

bool is_ip_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  // Only the characters of numeric addresses: the parser below stops at a NUL.
  if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return false;
  std::error_code ec;
  asio::ip::make_address(std::string(text), ec);
  return !ec;
}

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
