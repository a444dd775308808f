/*
 * Plain ASCII helpers that work byte by byte and keep no state; iequals() folds both sides through
 * lower_char(), and ifind() tries it at one position after another.
 */
#include "text/text.h"

namespace sondar {
namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_char(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

size_t ifind(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // A `from` past the end gives no round, and an empty needle matches at `from` itself: in "abc"
  // from 3 it gives 3.
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (iequals(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  // In text of white space alone b runs up to e, so the second loop stops at once and the result
  // is empty.
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string host_port(std::string_view host, std::string_view port) {
  // The host must come bare: "[::1]" holds a colon too and would be wrapped a second time.
  std::string text = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  return text + ":" + std::string(port);
}

}  // namespace sondar
