#include "line_list.h"

namespace kelvaro {

LineList to_line_list(std::string_view text) {
  LineList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    line += '\n';
    lines.push_back(std::move(line));
    start = end == text.size() ? end : end + 2;
  }
  // Trailing empty lines carry no content: a mirror that only adds or loses
  // them counts as unchanged.
  while (!lines.empty() && lines.back() == "\n") lines.pop_back();
  return lines;
}

}  // namespace kelvaro
