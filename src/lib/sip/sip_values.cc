/*
 * Cuts SIP header values into views of the caller's text by moving offsets forward, without
 * copying. A list goes through PartReader first, then each part to parse_via() or
 * parse_name_addr(), which report where the parameters or the rest begin, for ParamReader to go on
 * from there. Only the two readers hold state: a cursor that next() moves on. Host text has two
 * paths: split_host_port() just separates, while parse_host_port() also runs the name and address
 * checks.
 */
#include "sip/sip_values.h"

#include <algorithm>

#include "sip/sip.h"
#include "text/text.h"

namespace sondar::sip {
namespace {

constexpr size_t NPOS = std::string_view::npos;

bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four decimal numbers 0..255 of one to three digits, joined by dots.
bool is_ipv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    // Counts up to four digits so that a fourth is seen and refused: "1234" gives n = 4. No digit
    // at all gives an empty string, which parse_decimal() refuses.
    size_t n = 0;
    while (n < s.size() && n < 4 && is_digit(s[n])) ++n;
    auto value = parse_decimal<unsigned>(s.substr(0, n));
    if (n > 3 || !value || *value > 255) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// RFC 4291's text form: eight groups of up to four hex digits, one "::" for a
// run of zero groups, the last two groups optionally written as IPv4.
bool is_ipv6(std::string_view s) {
  // 45 is the longest form: six groups of four digits with their colons (30) and a 15-character
  // IPv4 tail.
  if (s.size() < 2 || s.size() > 45) return false;
  size_t groups = 0, i = 0;
  bool gap = false;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
    if (i == s.size()) return true;
  }
  for (;;) {
    size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!is_ipv4(s.substr(start))) return false;
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':' || ++i == s.size()) return false;
    if (s[i] == ':') {
      if (gap) return false;
      gap = true;
      if (++i == s.size()) break;
    }
  }
  // With a gap at most seven groups may be written, since "::" has to stand for at least one.
  return gap ? groups < 8 : groups == 8;
}

// RFC 3261's hostname: dot-separated labels of letters, digits and inner
// hyphens, the last one starting with a letter (a trailing dot allowed). Else
// an IPv4 address.
bool is_host_name_or_ipv4(std::string_view s) {
  if (s.empty()) return false;
  std::string_view labels = s.back() == '.' ? s.substr(0, s.size() - 1) : s;
  std::string_view last;
  // `<=` gives an empty label at the end of the text its turn, so "." and "a.." are refused, not
  // passed over.
  for (size_t start = 0; start <= labels.size();) {
    size_t dot = std::min(labels.find('.', start), labels.size());
    last = labels.substr(start, dot - start);
    if (last.empty() || !is_alnum(last.front()) || !is_alnum(last.back())) return false;
    for (char c : last)
      if (!is_alnum(c) && c != '-') return false;
    start = dot + 1;
  }
  // A last label starting with a digit leaves only IPv4, checked on `s` with its trailing dot, so
  // "192.0.2.1." is refused.
  return !is_digit(last.front()) || is_ipv4(s);
}

}  // namespace

// Quote and bracket state start afresh at `from`, which must therefore lie outside both. A '<'
// inside a quoted string opens nothing; a quote or '<' left open hides `c` up to the end.
size_t find_outside_brackets(std::string_view text, char c, size_t from) {
  bool quoted = false, bracketed = false;
  for (size_t i = from; i < text.size(); ++i) {
    if (quoted) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"')
        quoted = false;
    } else if (text[i] == '"') {
      quoted = true;
    } else if (text[i] == '<') {
      bracketed = true;
    } else if (text[i] == '>') {
      bracketed = false;
    } else if (!bracketed && text[i] == c) {
      return i;
    }
  }
  return NPOS;
}

std::optional<std::string_view> PartReader::next() {
  if (done_) return std::nullopt;
  size_t end = brackets_ ? find_outside_brackets(text_, sep_, pos_) : find_unquoted(text_, sep_, pos_);
  // The last part may be empty: after "a," pos_ is 2, the text's size, and substr() gives "". Only
  // done_ can tell that part from the end of the reading.
  if (end == NPOS) {
    done_ = true;
    return text_.substr(pos_);
  }
  std::string_view part = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return part;
}

std::optional<Param> ParamReader::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  Param p;
  p.begin = pos_ + 1;
  p.end = std::min(find_unquoted(text_, ';', p.begin), text_.size());
  // pos_ rests on the next ';', or on npos once the text is used up. In "h;a;" from 1 the calls
  // give 2..3, then the empty 4..4, then nothing.
  pos_ = p.end < text_.size() ? p.end : NPOS;
  std::string_view raw = text_.substr(p.begin, p.end - p.begin);
  // A name is a token, so the first '=' ends it even before a quoted value.
  size_t eq = raw.find('=');
  p.name = trim_lws(raw.substr(0, eq));
  if (eq != NPOS) {
    p.value = trim_lws(raw.substr(eq + 1));
    p.has_value = true;
  }
  return p;
}

std::optional<Param> find_param(std::string_view text, size_t first, std::string_view name) {
  ParamReader params(text, first);
  while (auto p = params.next())
    if (iequals(p->name, name)) return p;
  return std::nullopt;
}

HostPortText split_host_port(std::string_view text) {
  std::string_view t = trim_lws(text);
  // Any shape not matched below, such as an open bracket or two bare colons, keeps this answer:
  // the whole text as host, no port.
  HostPortText out{t, std::nullopt, false};
  if (!t.empty() && t.front() == '[') {
    size_t close = t.find(']');
    if (close == NPOS) return out;
    out.host = trim_lws(t.substr(1, close - 1));
    out.bracketed = true;
    std::string_view rest = trim_lws(t.substr(close + 1));
    if (!rest.empty() && rest.front() == ':') out.port = trim_lws(rest.substr(1));
  } else if (size_t colon = t.find(':'); colon != NPOS && t.find(':', colon + 1) == NPOS) {
    out.host = trim_lws(t.substr(0, colon));
    out.port = trim_lws(t.substr(colon + 1));
  }
  return out;
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  std::string_view t = trim_lws(text);
  HostPort out;
  std::optional<std::string_view> port;
  if (!t.empty() && t.front() == '[') {
    size_t close = t.find(']');
    if (close == NPOS) return std::nullopt;
    out.host = t.substr(1, close - 1);
    out.ipv6 = true;
    std::string_view rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::count(t.begin(), t.end(), ':') >= 2) {
    out.host = t;
    out.ipv6 = true;
  } else {
    size_t colon = t.find(':');
    out.host = t.substr(0, colon);
    if (colon != NPOS) port = t.substr(colon + 1);
  }
  if (out.ipv6 ? !is_ipv6(out.host) : !is_host_name_or_ipv4(out.host)) return std::nullopt;
  // A ':' with nothing after it still sets `port`, to an empty text that parse_decimal() refuses;
  // uint16_t as the target refuses 65536.
  if (port) {
    out.port = parse_decimal<uint16_t>(*port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

std::optional<Via> parse_via(std::string_view value) {
  size_t i = 0;
  auto skip_lws = [&] {
    while (i < value.size() && is_lws(value[i])) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  auto slash = [&] {
    skip_lws();
    if (i >= value.size() || value[i] != '/') return false;
    ++i;
    skip_lws();
    return true;
  };
  Via via;
  skip_lws();
  via.protocol = token();
  if (via.protocol.empty() || !slash()) return std::nullopt;
  via.version = token();
  if (via.version.empty() || !slash()) return std::nullopt;
  via.transport = token();
  if (via.transport.empty()) return std::nullopt;
  const size_t before = i;
  skip_lws();
  if (i == before) return std::nullopt;  // the transport and the sent-by need LWS between them
  // In "SIP/2.0/UDP h:5060;x" `i` is 12 and params becomes 18, so the sent-by takes 6 characters.
  via.params = find_unquoted(value, ';', i);
  via.sent_by = trim_lws(value.substr(i, via.params == NPOS ? NPOS : via.params - i));
  if (via.sent_by.empty()) return std::nullopt;
  return via;
}

std::optional<NameAddr> parse_name_addr(std::string_view value) {
  NameAddr out;
  // A ',' before the '<' is taken as part of an (unquoted, so malformed)
  // display name: lists are split before this, so it cannot end the value.
  const size_t lt = find_unquoted(value, '<');
  // A '<' after the first ';' belongs to a parameter, as in "sip:a@h;x=<y>"; with no ';' the npos
  // lets any '<' pass.
  if (lt != NPOS && lt < find_unquoted(value, ';')) {
    size_t gt = value.find('>', lt);
    if (gt == NPOS) return std::nullopt;
    out.display = trim_lws(value.substr(0, lt));
    out.uri = trim_lws(value.substr(lt + 1, gt - lt - 1));
    out.bracketed = true;
    out.end = gt + 1;
  } else {
    const size_t stop = std::min(find_unquoted(value, ';'), find_unquoted(value, ','));
    out.uri = trim_lws(value.substr(0, stop));
    out.end = std::min(stop, value.size());
  }
  return out;
}

std::optional<CSeq> parse_cseq(std::string_view value) {
  value = trim_lws(value);
  size_t digits = 0;
  while (digits < value.size() && is_digit(value[digits])) ++digits;
  auto number = parse_decimal<uint64_t>(value.substr(0, digits));
  // The limit is tested in 64 bits, before the narrowing cast below; no digits, or too many for
  // uint64_t, have already given no value.
  if (!number || *number >= (uint64_t{1} << 31)) return std::nullopt;
  std::string_view rest = value.substr(digits);
  if (rest.empty() || !is_lws(rest.front())) return std::nullopt;
  std::string_view method = trim_lws(rest);
  if (!is_token(method)) return std::nullopt;
  return CSeq{static_cast<uint32_t>(*number), method};
}

}  // namespace sondar::sip
