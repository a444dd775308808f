#include "mirror.h"

#include <cctype>
#include <vector>

#include "base64.h"

namespace mirror {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header lines of a block (request line skipped), folded continuation
// lines kept with the header they continue.
std::vector<std::string_view> header_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  size_t pos = block.find("\r\n");
  if (pos == std::string_view::npos) return lines;
  pos += 2;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    if (end == pos) break;  // the empty line ends the headers
    std::string_view line = block.substr(pos, end - pos);
    if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      const char* start = lines.back().data();
      lines.back() = std::string_view(start, static_cast<size_t>(line.data() + line.size() - start));
    } else {
      lines.push_back(line);
    }
    pos = end + 2;
  }
  return lines;
}

std::string_view header_name(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(0, colon));
}

}  // namespace

std::optional<size_t> header_end(std::string_view data) {
  size_t pos = data.find("\r\n\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos + 4;
}

std::optional<long long> request_content_length(std::string_view header_block) {
  for (std::string_view line : header_lines(header_block)) {
    std::string_view name = header_name(line);
    if (!iequals(name, "content-length") && !iequals(name, "l")) continue;
    std::string_view value = trim(line.substr(line.find(':') + 1));
    if (value.empty() || value.size() > 12) return -1;
    long long n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

bool is_invite(std::string_view header_block) { return header_block.substr(0, 7) == "INVITE "; }

namespace {

bool is_param_name(std::string_view param, std::string_view name) {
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
  size_t semi = value.find(';', colon);
  out.append(value.substr(0, semi));
  while (semi != std::string_view::npos) {
    size_t next = value.find(';', semi + 1);
    std::string_view param = value.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    semi = next;
    if (is_param_name(param, "received")) continue;
    out += ';';
    if (is_param_name(param, "rport")) {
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
  std::string r = "SIP/2.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  // Dialog-identifying headers go back unchanged; a response without them
  // (CSeq above all) is dropped by NAT routers that parse SIP.
  bool top_via = true;
  for (std::string_view line : header_lines(request_header)) {
    std::string_view name = header_name(line);
    if (top_via && (iequals(name, "via") || iequals(name, "v"))) {
      top_via = false;
      r += via_with_source(line, source);
      r += "\r\n";
      continue;
    }
    for (std::string_view keep : {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"}) {
      if (iequals(name, keep)) {
        r.append(line);
        r += "\r\n";
        break;
      }
    }
  }
  r += "Server: KelvaroDaemon\r\n";
  r += "X-Kelvaro-Source: " +
       kelvaro::base64_encode(std::string(source.transport) + " " + source.address + " " + std::to_string(source.port)) +
       "\r\n";
  r += "Content-Type: text/plain\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body,
                                                     const Source& source) {
  return {make_response(100, "Trying", head, kelvaro::base64_encode(head), source),
          make_response(500, "Mirrored", head, kelvaro::base64_encode(body), source)};
}

}  // namespace mirror
