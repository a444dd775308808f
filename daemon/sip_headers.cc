#include "sip_headers.h"

namespace mirror {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> header_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  for_each_header_line(block, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string_view header_name(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(0, colon));
}

std::string_view header_value(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(colon + 1));
}

bool is_header(std::string_view name, std::string_view full, std::string_view compact) {
  return iequals(name, full) || (!compact.empty() && iequals(name, compact));
}

}  // namespace mirror
