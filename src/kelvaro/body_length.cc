/*
 * Checks whether the body that came back still fits its Content-Length. Both messages are cut into
 * head and body, the length line is read from each head, and the declared number is held against
 * the bytes that arrived. A body that stops inside a line is matched against the sent lines to
 * estimate its real length.
 */
#include "body_length.h"

#include <vector>

#include "sip/sip.h"
#include "text/text.h"

namespace kelvaro {
namespace {

// The head and body of a message, cut at its first empty line.
struct Parts {
  std::string_view head, body;
  bool has_separator = false;
};

Parts parts_of(std::string_view message) {
  // The head keeps the line end of its last header; without an empty line the whole message is
  // head and the body stays empty.
  size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) return {message, {}, false};
  return {message.substr(0, end + 2), message.substr(end + 4), true};
}

std::optional<sondar::sip::HeaderField> content_length_field(std::string_view head) {
  sondar::sip::HeaderReader reader(sondar::sip::header_section(head));
  while (auto field = reader.next())
    if (field->canonical == "Content-Length") return field;
  return std::nullopt;
}

}  // namespace

BodyFacts body_facts(std::string_view sent, std::string_view received) {
  BodyFacts f;
  Parts s = parts_of(sent), r = parts_of(received);
  f.sent_body = !s.body.empty();
  f.received_body = !r.body.empty();
  if (auto field = content_length_field(s.head)) f.sent_length_line = std::string(field->raw);
  auto field = content_length_field(r.head);
  if (!field) return f;
  f.received_length_line = std::string(field->raw);
  f.declared = sondar::parse_decimal<unsigned long long>(sondar::sip::unfold(field->value));
  if (!f.declared) return f;
  f.actual = r.body.size();
  // A reader that stops at the declared count makes the two sizes equal, so equality alone proves
  // nothing: the missing final line end, which the sent body had, gives the cut away.
  if (*f.declared == r.body.size() && !r.body.empty() && !r.body.ends_with("\r\n") && s.body.ends_with("\r\n")) {
    f.cut = true;
    f.actual.reset();
    size_t last_end = r.body.rfind("\r\n");
    std::string_view partial = r.body.substr(last_end == std::string_view::npos ? 0 : last_end + 2);
    // The sent body line the cut line begins (preferably the one after the
    // last whole line that arrived): the rest of it and every line after were lost.
    std::vector<size_t> starts{0};
    for (size_t at = s.body.find("\r\n"); at != std::string_view::npos && at + 2 < s.body.size();
         at = s.body.find("\r\n", at + 2))
      starts.push_back(at + 2);
    auto line_at = [&](size_t i) {
      size_t end = i + 1 < starts.size() ? starts[i + 1] - 2 : s.body.size() - 2;
      return s.body.substr(starts[i], end - starts[i]);
    };
    std::vector<size_t> candidates;
    if (last_end == std::string_view::npos) {
      candidates.push_back(0);
    } else {
      std::string_view complete = r.body.substr(0, last_end);
      size_t previous = complete.rfind("\r\n");
      std::string_view whole = complete.substr(previous == std::string_view::npos ? 0 : previous + 2);
      for (size_t i = 0; i + 1 < starts.size(); ++i)
        if (line_at(i) == whole) candidates.push_back(i + 1);
    }
    // Fallback after the preferred lines: all sent lines, last to first.
    for (size_t i = starts.size(); i-- > 0;) candidates.push_back(i);
    for (size_t i : candidates) {
      if (s.body.substr(starts[i]).starts_with(partial)) {
        // With 200 bytes declared, a sent body of 210, the line starting at 190 and 6 bytes of it
        // received, 14 were lost, so the estimate is 214.
        f.actual = *f.declared + (s.body.size() - starts[i] - partial.size());
        break;
      }
    }
  }
  f.stale = f.cut || *f.declared != r.body.size();
  return f;
}

}  // namespace kelvaro
