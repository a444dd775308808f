#include "mirror.h"

#include "base64/base64.h"
#include "sip_headers.h"

namespace mirror {
namespace {

bool is_param(std::string_view param, std::string_view name) {
  return iequals(trim(param.substr(0, param.find('='))), name);
}

}  // namespace

std::string via_with_source(std::string_view line, const Source& source) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  // Only the first value of the line is ours to touch: "Via: a;x, b;y".
  size_t end = line.find(',', colon);
  if (end == std::string_view::npos) end = line.size();
  std::string_view value = line.substr(0, end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 40);
  size_t semi = value.find(';', colon);
  out.append(value.substr(0, semi));
  while (semi != std::string_view::npos) {
    size_t next = value.find(';', semi + 1);
    std::string_view param = value.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    semi = next;
    if (is_param(param, "received")) continue;
    out += ';';
    if (is_param(param, "rport")) {
      out += "rport=" + std::to_string(source.port);
    } else {
      out.append(param);
    }
  }
  out += ";received=" + source.address;
  out.append(line.substr(value.size()));
  return out;
}

std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body,
                          const Source& source) {
  std::string r;
  r.reserve(request_header.size() + body.size() + 160);
  r += "SIP/2.0 " + std::to_string(code) + " ";
  r.append(reason);
  r += "\r\n";
  // Dialog-identifying headers go back unchanged; a response without them
  // (CSeq above all) is dropped by NAT routers that parse SIP. The top Via
  // tells the client its address as seen here (RFC 3581).
  bool top_via = true;
  for_each_header_line(request_header, [&](std::string_view line) {
    std::string_view name = header_name(line);
    if (is_header(name, "via", "v") && top_via) {
      top_via = false;
      r += via_with_source(line, source);
    } else if (is_header(name, "via", "v") || is_header(name, "from", "f") || is_header(name, "to", "t") ||
               is_header(name, "call-id", "i") || is_header(name, "cseq", "")) {
      r.append(line);
    } else {
      return;
    }
    r += "\r\n";
  });
  r += "Server: KelvaroDaemon\r\nX-Kelvaro-Source: ";
  r += sondar::base64_encode(std::string(source.transport) + " " + source.address + " " + std::to_string(source.port));
  r += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body,
                                                     const Source& source) {
  return {make_response(100, "Trying", head, sondar::base64_encode(head), source),
          make_response(500, "Mirrored", head, sondar::base64_encode(body), source)};
}

}  // namespace mirror
