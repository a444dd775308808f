#pragma once

#include <string_view>

#include "text/text.h"

// Reading the header lines of a SIP message; nothing here allocates beyond
// the list of line views.
namespace mirror {

using sondar::iequals;
using sondar::trim;

/// Calls `fn(line)` for each header line of a block (the first line, the
/// request or status line, skipped), each without its CR LF; a folded
/// continuation line stays part of the header it continues. Stops at the
/// empty line. Allocates nothing.
template <typename Fn>
void for_each_header_line(std::string_view block, Fn&& fn) {
  size_t pos = block.find("\r\n");
  if (pos == std::string_view::npos) return;
  pos += 2;
  const char* start = nullptr;  // the header being gathered, with its folded lines
  const char* stop = nullptr;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    if (end == pos) break;  // the empty line ends the headers
    bool continuation = block[pos] == ' ' || block[pos] == '\t';
    if (!continuation || !start) {
      if (start) fn(std::string_view(start, static_cast<size_t>(stop - start)));
      start = block.data() + pos;
    }
    stop = block.data() + end;
    pos = end + 2;
  }
  if (start) fn(std::string_view(start, static_cast<size_t>(stop - start)));
}

/// The name of a header line, trimmed; empty when the line has no colon.
std::string_view header_name(std::string_view line);

/// The value of a header line, trimmed.
std::string_view header_value(std::string_view line);

/// Whether `name` is the header `full` or its compact form `compact` (may be empty).
bool is_header(std::string_view name, std::string_view full, std::string_view compact);

}  // namespace mirror
