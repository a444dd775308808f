/*
 * Judges whether a probe's request arrived as it was sent and, if not, collects what can be seen
 * of the change. self_check asks selfmark for the verdict and calls find only for a changed
 * request; find walks the header fields once, comparing them with PROBE_HEADERS.
 * append_verdict_text then turns the result into the tail of a log line. The names gathered are
 * views, so the request's bytes must outlive the findings.
 */
#include "self_check.h"

#include <algorithm>
#include <charconv>

#include "sip/sip.h"

namespace mirror {
namespace {

using sondar::selfmark::PROBE_HEADERS;

bool part_of_address(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// Whether `address` stands in `text` on its own: not as part of a longer
// address (10.0.0.1 in 10.0.0.12). A port may follow after ':'.
bool contains_address(std::string_view text, std::string_view address) {
  // An empty string would be found at position 0 of any text and count as a match.
  if (address.empty()) return false;
  for (size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    size_t end = at + address.size();
    // A ':' in front also disqualifies, as it means a longer IPv6 address: db8::1 within
    // 2001:db8::1. Behind the match it is allowed, for the port.
    bool before_ok = at == 0 || !(part_of_address(text[at - 1]) || text[at - 1] == ':');
    bool after_ok = end == text.size() || !part_of_address(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Keeps each name once, whatever its case, in order of first appearance. Once the array is full,
// further names are dropped silently.
void note(std::array<std::string_view, Findings::MAX_NAMES>& names, size_t& count, std::string_view name) {
  for (size_t i = 0; i < count; ++i)
    if (same_name(names[i], name)) return;
  if (count < names.size()) names[count++] = name;
}

Findings find(std::string_view head, std::string_view body, std::string_view source_address) {
  Findings f;
  f.source_in_sdp = contains_address(body, source_address);
  // The member's default is Matches, so it has to be reset here: only a Content-Length field met
  // in the loop changes it again.
  f.length = Findings::Length::Absent;
  std::array<bool, PROBE_HEADERS.size()> seen{};
  sondar::sip::HeaderReader reader(sondar::sip::header_section(head));
  while (auto field = reader.next()) {
    if (field->name.empty()) continue;
    // The canonical name lets a compact "v" count as Via; a field without one goes by its name as
    // written.
    std::string_view name = field->canonical.empty() ? field->name : field->canonical;
    if (name == "Via" && contains_address(field->raw, source_address)) f.source_in_via = true;
    if (name == "Contact" && contains_address(field->raw, source_address)) f.source_in_contact = true;
    if (name == "Content-Length") {
      size_t length = 0;
      auto [end, ec] = std::from_chars(field->value.data(), field->value.data() + field->value.size(), length);
      // The number must fill the whole value: "12x" parses as 12 but stops early and counts as
      // differing.
      bool ok = ec == std::errc() && end == field->value.data() + field->value.size() && length == body.size();
      // Differs sticks: of two Content-Length fields, one wrong one decides, in whichever order
      // they come.
      if (f.length != Findings::Length::Differs) f.length = ok ? Findings::Length::Matches : Findings::Length::Differs;
    }
    auto probe = std::find(PROBE_HEADERS.begin(), PROBE_HEADERS.end(), field->canonical);
    size_t index = static_cast<size_t>(probe - PROBE_HEADERS.begin());
    // A repeat of a probe header counts as added too, so a second Via from a proxy is reported as
    // "added Via". Only the first occurrence is checked for its spelling.
    if (probe == PROBE_HEADERS.end() || seen[index]) {
      note(f.added, f.added_count, name);
      continue;
    }
    seen[index] = true;
    if (field->name != *probe) f.names_respelled = true;
  }
  for (size_t i = 0; i < PROBE_HEADERS.size(); ++i)
    if (!seen[i]) note(f.removed, f.removed_count, PROBE_HEADERS[i]);
  return f;
}

void append_names(std::string& out, std::string_view what,
                  const std::array<std::string_view, Findings::MAX_NAMES>& names, size_t count) {
  // Without names nothing is written, not even the comma, which the caller's colon replacement
  // relies on.
  if (count == 0) return;
  out += ", ";
  out += what;
  for (size_t i = 0; i < count; ++i) {
    out += ' ';
    out += names[i];
  }
}

}  // namespace

SelfCheck self_check(std::string_view head, std::string_view body, const sondar::selfmark::MarkedFields& mark,
                     std::string_view source_address) {
  SelfCheck check;
  // The view starts at the head and runs on through the body, which is valid only because the two
  // lie next to each other in memory.
  check.verdict = sondar::selfmark::judge(std::string_view(head.data(), head.size() + body.size()), mark);
  if (check.verdict == Verdict::Changed) check.findings = find(head, body, source_address);
  return check;
}

void append_verdict_text(std::string& out, const SelfCheck& check) {
  out += ", ";
  out += sondar::selfmark::verdict_name(check.verdict);
  if (check.verdict != Verdict::Changed) return;
  const Findings& f = check.findings;
  // Each finding begins with ", ", so this position holds a comma if anything follows. Replacing
  // it turns ", changed, names respelled" into ", changed: names respelled".
  size_t start = out.size();
  if (f.source_in_via || f.source_in_contact || f.source_in_sdp) {
    out += ", source address in";
    if (f.source_in_via) out += " Via";
    if (f.source_in_contact) out += " Contact";
    if (f.source_in_sdp) out += " SDP";
  }
  if (f.length == Findings::Length::Differs) out += ", Content-Length differs from the body";
  if (f.length == Findings::Length::Absent) out += ", no Content-Length";
  append_names(out, "added", f.added, f.added_count);
  append_names(out, "removed", f.removed, f.removed_count);
  if (f.names_respelled) out += ", names respelled";
  // The first finding follows a colon, the rest commas.
  if (out.size() > start) out[start] = ':';
}

std::string_view length_name(Findings::Length length) {
  switch (length) {
    case Findings::Length::Matches:
      return "matches";
    case Findings::Length::Differs:
      return "differs";
    // Leaves the switch for the shared return below, which gives the function a result on every
    // path.
    case Findings::Length::Absent:
      break;
  }
  return "absent";
}

}  // namespace mirror
