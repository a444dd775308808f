/*
 * Turns the difference between a sent and a received message into classified changes. One
 * Classifier serves an exchange: its constructor works out body facts and line positions, hunk()
 * runs for the diff's hunks in order, and finish() comes last because it searches the finished
 * hunks. Inside a hunk, lines are parsed, sent ones are paired with received ones by key, and as a
 * rule the differing field whose kind has the lowest priority number names the change. Line
 * indices are compared with counts taken from the raw text, so diff and texts must belong
 * together.
 */
#include "rewrite_classifier.h"

#include <algorithm>
#include <string_view>

#include "address_form.h"
#include "body_length.h"
#include "line_list.h"
#include "sip/sip.h"
#include "text/text.h"

namespace kelvaro {
namespace {

using sondar::iequals;

std::string without_newline(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!sondar::is_space(c)) out += c;
  return out;
}

// What follows a header's colon (the whole line for others), blanks removed.
std::string value_without_blanks(std::string_view line, const ParsedLine& parsed) {
  size_t colon = parsed.shape == LineShape::Header ? line.find(':') : std::string_view::npos;
  return without_blanks(colon == std::string_view::npos ? line : line.substr(colon + 1));
}

// The fields of two lines paired by name, in order; those that differ.
std::vector<FieldChange> differing_fields(const ParsedLine& s, const ParsedLine& r) {
  std::vector<FieldChange> out;
  // Marks received fields already paired, so that repeated names match one to one: with two sent
  // fields of one name and one received, the second sent field is reported without a received
  // value.
  std::vector<bool> used(r.fields.size(), false);
  for (const Field& a : s.fields) {
    size_t k = 0;
    while (k < r.fields.size() && (used[k] || r.fields[k].name != a.name)) ++k;
    if (k == r.fields.size()) {
      out.push_back({a.name, a.value, std::nullopt, a.type});
      continue;
    }
    used[k] = true;
    const std::string& b = r.fields[k].value;
    bool same = a.type == FieldType::Host ? iequals(a.value, b) : a.value == b;
    if (!same) out.push_back({a.name, a.value, b, a.type});
  }
  for (size_t k = 0; k < r.fields.size(); ++k)
    if (!used[k]) out.push_back({r.fields[k].name, std::nullopt, r.fields[k].value, r.fields[k].type});
  return out;
}

size_t equal_fields(const ParsedLine& s, const ParsedLine& r) {
  size_t n = 0;
  for (const Field& a : s.fields)
    for (const Field& b : r.fields)
      if (a.name == b.name && a.value == b.value) {
        ++n;
        break;
      }
  return n;
}

size_t rank(ChangeKind k) { return static_cast<size_t>(facts_of(k).priority); }

// Besides returning the kind of one field, this records evidence in c: the replacing address and
// the port flags. They stay set even when pair() lets another field's kind name the line.
ChangeKind field_kind(const FieldChange& d, LineChange& c, const Addresses& a) {
  const FieldType type = d.type;
  if (!d.sent || !d.received)
    return type == FieldType::Port ? (c.port_changed = true, ChangeKind::PortChanged) : ChangeKind::Unknown;
  const std::string& s = *d.sent;
  const std::string& r = *d.received;
  switch (type) {
    case FieldType::Host: {
      const bool server_side = c.role == LineRole::RequestLine || c.role == LineRole::To;
      const bool ours = !a.local_ip.empty() && same_host(s, a.local_ip);
      const bool server = !a.server_host.empty() && same_host(s, a.server_host);
      if (server && (server_side || !ours)) {
        c.replaced_by = r;
        return ChangeKind::ServerAddressReplaced;
      }
      if (ours) {
        c.replaced_by = r;
        return a.public_address && same_host(r, *a.public_address) ? ChangeKind::PrivateToPublic
                                                                   : ChangeKind::AddressReplaced;
      }
      return ChangeKind::Unknown;
    }
    case FieldType::Port:
      c.port_changed = true;
      if (a.public_port && r == std::to_string(*a.public_port)) c.to_public_port = true;
      return ChangeKind::PortChanged;
    case FieldType::Identifier:
      return ChangeKind::IdentifierChanged;
    case FieldType::Number: {
      // Both values must parse and the number must fall: 5 to 4 counts as a decrement, 5 to 70
      // stays Unknown.
      auto before = sondar::parse_decimal<unsigned long>(s), after = sondar::parse_decimal<unsigned long>(r);
      return c.role == LineRole::MaxForwards && before && after && *after < *before ? ChangeKind::MaxForwardsDecremented
                                                                                    : ChangeKind::Unknown;
    }
    case FieldType::Name:
      return ChangeKind::NameForm;  // paired lines share their header, so only the form differs
    case FieldType::Text:
      return ChangeKind::Unknown;
  }
  return ChangeKind::Unknown;
}

LineChange change(LineRole role, ChangeKind kind, std::string sent, std::string received) {
  LineChange c;
  c.role = role;
  c.kind = kind;
  c.sent = std::move(sent);
  c.received = std::move(received);
  return c;
}

bool carries(const ParsedLine& line, const std::string& address) {
  if (address.empty()) return false;
  return std::any_of(line.fields.begin(), line.fields.end(),
                     [&](const Field& f) { return f.type == FieldType::Host && same_host(f.value, address); });
}

// How many lines to_line_list makes of `text`, without making them.
size_t line_count(std::string_view text) {
  while (text.ends_with("\r\n")) text.remove_suffix(2);
  if (text.empty()) return 0;
  size_t n = 1;
  for (size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

struct Line {
  size_t index;  // in its message's line list
  std::string text;
  ParsedLine parsed;
};

class Classifier {
 public:
  Classifier(const std::string& sent, const std::string& received, const Addresses& a)
      : a_(a), body_(body_facts(sent, received)) {
    size_t head_end = sent.find("\r\n\r\n");
    sent_blank_ = head_end == std::string::npos ? line_count(sent) : line_count(sent.substr(0, head_end + 2));
    received_lines_ = line_count(received);
  }

  ClassifiedHunk hunk(const sondar::Diff::Hunk& entries, const std::string& note) {
    ClassifiedHunk h;
    h.note = note;
    std::vector<Line> removed, added;
    for (const auto& e : entries) {
      auto& side = e.action == '-' ? removed : added;
      // The limit holds for each side alone and is tested before parsing, which keeps the pairing
      // below to at most 40 by 40 comparisons.
      if (side.size() == MAX_HUNK_LINES) {
        ++(e.action == '-' ? h.sent_left_out : h.received_left_out);
        continue;
      }
      std::string text = without_newline(e.line);
      ParsedLine parsed = parse_line(text);
      side.push_back({e.index, std::move(text), std::move(parsed)});
    }
    for (const Line& l : removed) h.sent.push_back(l.text);
    for (const Line& l : added) h.received.push_back(l.text);
    // Each sent line with the received line of the same header (or SDP type)
    // that shares most of its fields; the rest were removed or added.
    std::vector<bool> used(added.size(), false);
    for (const Line& s : removed) {
      size_t best = added.size(), best_score = 0;
      for (size_t k = 0; k < added.size(); ++k) {
        if (used[k] || added[k].parsed.key != s.parsed.key) continue;
        // The added 1 lets a line of the same key win with no equal field, since best_score starts
        // at 0. Only a higher score replaces the best, so on a tie the earliest received line is
        // taken.
        size_t score = equal_fields(s.parsed, added[k].parsed) + 1;
        if (score > best_score) best = k, best_score = score;
      }
      if (best == added.size()) {
        h.changes.push_back(removed_line(s));
        continue;
      }
      used[best] = true;
      h.changes.push_back(pair(s, added[best]));
    }
    for (size_t k = 0; k < added.size(); ++k)
      if (!used[k]) h.changes.push_back(added_line(added[k]));
    return h;
  }

  // A stale Content-Length that arrived as sent shows in no hunk.
  void finish(Rewrites& out) const {
    if (!body_.stale) return;
    // pair() has already given a Content-Length line in a hunk its stale kind, so reporting it
    // here would list it twice.
    for (const auto& h : out.hunks)
      for (const auto& c : h.changes)
        if (c.role == LineRole::ContentLength) return;
    LineChange c =
        change(LineRole::ContentLength, ChangeKind::LengthStale, body_.sent_length_line, body_.received_length_line);
    with_lengths(c);
    out.message_changes.push_back(std::move(c));
  }

 private:
  bool in_sent_body(size_t index) const { return index > sent_blank_; }

  void with_lengths(LineChange& c) const {
    c.declared_length = body_.declared;
    c.actual_length = body_.actual;
  }

  LineChange pair(const Line& s, const Line& r) const {
    LineChange c = change(role_of(s.parsed), ChangeKind::Unknown, s.text, r.text);
    c.fields = differing_fields(s.parsed, r.parsed);
    const auto& diffs = c.fields;
    // The last received line of a cut body is a fragment, so its fields say nothing about
    // rewriting. This test comes first and returns before field_kind() could read a shortened
    // value as a change.
    if (body_.cut && r.index + 1 == received_lines_ && in_sent_body(s.index)) {
      c.kind = ChangeKind::BodyCut;
      with_lengths(c);
      return c;
    }
    if (c.role == LineRole::ContentLength && (body_.stale || !diffs.empty())) {
      // A header that differs in its name alone, such as l for Content-Length, is no correction
      // and goes on to the field checks below.
      bool number = std::any_of(diffs.begin(), diffs.end(), [](const FieldChange& d) { return d.field == "number"; });
      if (body_.stale || number) {
        c.kind = body_.stale ? ChangeKind::LengthStale : ChangeKind::LengthCorrected;
        with_lengths(c);
        return c;
      }
    }
    ChangeKind kind = ChangeKind::Whitespace;
    for (const FieldChange& d : diffs) {
      ChangeKind k = field_kind(d, c, a_);
      if (rank(k) < rank(kind)) kind = k;
    }
    // Harmless only when nothing but the name or the blanks differ, whatever the parser made of the rest.
    if (kind == ChangeKind::NameForm &&
        value_without_blanks(s.text, s.parsed) != value_without_blanks(r.text, r.parsed))
      kind = ChangeKind::Unknown;
    // A difference that the parser put in no field would otherwise pass as mere blanks.
    if (kind == ChangeKind::Whitespace && without_blanks(s.text) != without_blanks(r.text)) kind = ChangeKind::Unknown;
    c.kind = kind;
    return c;
  }

  LineChange removed_line(const Line& s) const {
    LineChange c = change(LineRole::Removed, ChangeKind::LineRemoved, s.text, "");
    // The empty line counts here because a message that loses its body loses it too: trailing line
    // breaks make no lines.
    if (in_sent_body(s.index) || s.index == sent_blank_) {
      if (body_.sent_body && !body_.received_body)
        c.kind = ChangeKind::BodyRemoved;
      else if (body_.cut && in_sent_body(s.index))
        c.kind = ChangeKind::BodyCut, with_lengths(c);
    }
    return c;
  }

  // The order decides when several kinds fit: an added Via that carries our local address becomes
  // PrivateAddressAdded, not ProxyHeaderAdded.
  LineChange added_line(const Line& r) const {
    LineChange c = change(LineRole::Added, ChangeKind::LineAdded, "", r.text);
    if (body_.cut && r.index + 1 == received_lines_)
      c.kind = ChangeKind::BodyCut, with_lengths(c);
    else if (carries(r.parsed, a_.local_ip))
      c.kind = ChangeKind::PrivateAddressAdded;
    else if (r.parsed.canonical == "Via" || r.parsed.canonical == "Record-Route")
      c.kind = ChangeKind::ProxyHeaderAdded;
    return c;
  }

  // Refers to the caller's object, which must outlive the classifier.
  const Addresses& a_;
  BodyFacts body_;
  size_t sent_blank_ = 0;
  size_t received_lines_ = 0;
};

}  // namespace

Rewrites classify_rewrites(const sondar::Diff& diff, const std::string& sent, const std::string& received,
                           const Addresses& addresses) {
  Rewrites out;
  Classifier classifier(sent, received, addresses);
  const std::vector<std::string> notes = diff.notes();
  for (size_t h = 0; h < diff.hunks().size(); ++h) {
    // With 80 hunks the loop stops at h = 40 and counts the other 40 as left out.
    if (out.hunks.size() == MAX_HUNKS) {
      out.hunks_left_out = diff.hunks().size() - h;
      break;
    }
    out.hunks.push_back(classifier.hunk(diff.hunks()[h], notes[h]));
  }
  classifier.finish(out);
  return out;
}

Rewrites classify_rewrites(const std::string& sent, const std::string& received, const Addresses& addresses) {
  return classify_rewrites(sondar::Diff(to_line_list(sent), to_line_list(received)), sent, received, addresses);
}

LineRole role_of(const ParsedLine& line) {
  switch (line.shape) {
    case LineShape::RequestLine:
      return LineRole::RequestLine;
    case LineShape::Blank:
      return LineRole::Blank;
    case LineShape::Other:
      return LineRole::Other;
    case LineShape::Sdp:
      // The last character of the key is taken as the SDP type letter, so a line of this shape
      // must have a key that is not empty.
      switch (line.key.back()) {
        case 'v':
          return LineRole::SdpVersion;
        case 'o':
          return LineRole::SdpOrigin;
        case 's':
          return LineRole::SdpSession;
        case 'c':
          return LineRole::SdpConnection;
        case 't':
          return LineRole::SdpTime;
        case 'm':
          return LineRole::SdpMedia;
        case 'a':
          return LineRole::SdpAttribute;
        default:
          return LineRole::Other;
      }
    case LineShape::Header:
      break;
  }
  // Names are matched in their canonical spelling, so compact and differently cased headers find
  // the same role; a header missing here, such as Record-Route, gets Other.
  static const std::pair<std::string_view, LineRole> HEADERS[] = {
      {"Via", LineRole::Via},
      {"Max-Forwards", LineRole::MaxForwards},
      {"To", LineRole::To},
      {"From", LineRole::From},
      {"Call-ID", LineRole::CallId},
      {"CSeq", LineRole::CSeq},
      {"Contact", LineRole::Contact},
      {"Allow", LineRole::Allow},
      {"Content-Type", LineRole::ContentType},
      {"Content-Length", LineRole::ContentLength},
  };
  for (const auto& [name, role] : HEADERS)
    if (line.canonical == name) return role;
  return LineRole::Other;
}

}  // namespace kelvaro
