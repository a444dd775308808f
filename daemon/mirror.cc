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

std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body) {
  std::string r = "SIP/2.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  // Dialog-identifying headers go back unchanged; a response without them
  // (CSeq above all) is dropped by NAT routers that parse SIP.
  for (std::string_view line : header_lines(request_header)) {
    std::string_view name = header_name(line);
    for (std::string_view keep : {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"}) {
      if (iequals(name, keep)) {
        r.append(line);
        r += "\r\n";
        break;
      }
    }
  }
  r += "Server: KelvaroDaemon\r\n";
  r += "Content-Type: text/plain\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body) {
  return {make_response(100, "Trying", head, kelvaro::base64_encode(head)),
          make_response(500, "Mirrored", head, kelvaro::base64_encode(body))};
}

}  // namespace mirror
