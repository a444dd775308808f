/*
 * Cuts a parameter text into arguments in one pass from left to right. The outer loop skips blanks
 * and starts an argument; the inner loop copies characters until an unquoted blank or the end of
 * the text, so an unclosed quote runs to the end.
 */
#include "command_line.h"

namespace sondar::posix {

std::vector<std::string> SplitParameters(std::string_view text) {
  std::vector<std::string> args;
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && text[i] == '\\') ++run, ++i;
        if (i < n && text[i] == '"') {
          // With an even run the quote stays unread, and the next pass takes it as a grouping
          // quote.
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes yields one empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace sondar::posix
