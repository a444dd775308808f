#include "rewrite_classifier.h"

#include <string_view>

#include "diff/diff.h"
#include "observed_source.h"
#include "text/text.h"

namespace kelvaro {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string without_newline(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// The role a line plays, told by how it starts (headers by name, letter case
// ignored; SDP lines by their type letter).
LineRole role_of(std::string_view line) {
  if (line.empty()) return LineRole::Blank;
  if (line.substr(0, 7) == "INVITE " || (line.size() >= 8 && line.substr(line.size() - 8) == " SIP/2.0"))
    return LineRole::RequestLine;
  if (line.size() >= 2 && line[1] == '=') {
    switch (line[0]) {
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
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return LineRole::Other;
  std::string name = sondar::to_lower(sondar::trim(line.substr(0, colon)));
  static const std::pair<const char*, LineRole> HEADERS[] = {
      {"via", LineRole::Via},
      {"v", LineRole::Via},
      {"max-forwards", LineRole::MaxForwards},
      {"to", LineRole::To},
      {"t", LineRole::To},
      {"from", LineRole::From},
      {"f", LineRole::From},
      {"call-id", LineRole::CallId},
      {"i", LineRole::CallId},
      {"cseq", LineRole::CSeq},
      {"contact", LineRole::Contact},
      {"m", LineRole::Contact},
      {"allow", LineRole::Allow},
      {"content-type", LineRole::ContentType},
      {"c", LineRole::ContentType},
      {"content-length", LineRole::ContentLength},
      {"l", LineRole::ContentLength},
  };
  for (const auto& [n, role] : HEADERS)
    if (name == n) return role;
  return LineRole::Other;
}

// Compares two lines number by number: answers nullopt when they differ
// anywhere but inside digit runs, else how many digit runs differ.
std::optional<int> differing_numbers(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  int differ = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t i0 = i, j0 = j;
      while (i < a.size() && is_digit(a[i])) ++i;
      while (j < b.size() && is_digit(b[j])) ++j;
      if (a.substr(i0, i - i0) != b.substr(j0, j - j0)) ++differ;
    } else {
      if (a[i] != b[j]) return std::nullopt;
      ++i, ++j;
    }
  }
  if (i != a.size() || j != b.size()) return std::nullopt;
  return differ;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

bool carries_port(LineRole role) {
  return role == LineRole::Via || role == LineRole::Contact || role == LineRole::SdpMedia ||
         role == LineRole::RequestLine || role == LineRole::To;
}

LineChange classify_pair(const std::string& s, const std::string& r, const std::string& local_ip,
                         const std::optional<std::string>& public_address) {
  LineChange c{role_of(s), ChangeKind::Unknown, s, r, "", false};
  if (c.role == LineRole::ContentLength) {
    // Settled once the whole request is known (see classify_rewrites).
    if (differing_numbers(s, r) == 1) c.kind = ChangeKind::LengthCorrected;
    return c;
  }
  size_t at = local_ip.empty() ? std::string::npos : s.find(local_ip);
  if (at != std::string::npos && r.compare(0, at, s, 0, at) == 0) {
    size_t end = at;
    while (end < r.size() && (is_digit(r[end]) || r[end] == '.')) ++end;
    std::string other = r.substr(at, end - at);
    if (other != local_ip && is_ip_address(other)) {
      std::string expected = replace_all(s, local_ip, other);
      auto ports = differing_numbers(expected, r);
      if (expected == r || (ports && carries_port(c.role))) {
        c.kind = public_address && other == *public_address ? ChangeKind::PrivateToPublic : ChangeKind::AddressReplaced;
        c.replaced_by = other;
        c.port_changed = expected != r;
        return c;
      }
    }
  }
  if (carries_port(c.role) && differing_numbers(s, r).value_or(0) > 0) c.kind = ChangeKind::PortChanged;
  return c;
}

}  // namespace

std::vector<ClassifiedHunk> classify_rewrites(const LineList& sent, const LineList& received,
                                              const std::string& local_ip,
                                              const std::optional<std::string>& public_address) {
  sondar::Diff diff(sent, received);
  const std::vector<std::string> notes = diff.notes();
  std::vector<ClassifiedHunk> out;
  bool address_rewritten = false;
  for (size_t h = 0; h < diff.hunks().size(); ++h) {
    ClassifiedHunk hunk;
    hunk.note = notes[h];
    std::vector<std::string> removed, added;
    for (const auto& e : diff.hunks()[h]) (e.action == '-' ? removed : added).push_back(without_newline(e.line));
    hunk.sent = removed;
    hunk.received = added;
    // Pair each sent line with the first unpaired received line of the same
    // role; the rest were removed or added on the way.
    std::vector<bool> used(added.size(), false);
    for (const std::string& s : removed) {
      LineRole role = role_of(s);
      size_t k = 0;
      while (k < added.size() && (used[k] || role_of(added[k]) != role)) ++k;
      if (k == added.size()) {
        hunk.changes.push_back({LineRole::Removed, ChangeKind::Unknown, s, "", "", false});
        continue;
      }
      used[k] = true;
      hunk.changes.push_back(classify_pair(s, added[k], local_ip, public_address));
    }
    for (size_t k = 0; k < added.size(); ++k)
      if (!used[k]) hunk.changes.push_back({LineRole::Added, ChangeKind::Unknown, "", added[k], "", false});
    for (const auto& c : hunk.changes)
      if (c.kind == ChangeKind::PrivateToPublic || c.kind == ChangeKind::AddressReplaced ||
          c.kind == ChangeKind::PortChanged)
        address_rewritten = true;
    out.push_back(std::move(hunk));
  }
  // A new length is a correction only when something else was rewritten.
  for (auto& hunk : out)
    for (auto& c : hunk.changes)
      if (c.kind == ChangeKind::LengthCorrected && !address_rewritten) c.kind = ChangeKind::Unknown;
  return out;
}

const char* role_name(LineRole role) {
  switch (role) {
    case LineRole::RequestLine:
      return "request_line";
    case LineRole::Via:
      return "via";
    case LineRole::MaxForwards:
      return "max_forwards";
    case LineRole::To:
      return "to";
    case LineRole::From:
      return "from";
    case LineRole::CallId:
      return "call_id";
    case LineRole::CSeq:
      return "cseq";
    case LineRole::Contact:
      return "contact";
    case LineRole::Allow:
      return "allow";
    case LineRole::ContentType:
      return "content_type";
    case LineRole::ContentLength:
      return "content_length";
    case LineRole::Blank:
      return "blank";
    case LineRole::SdpVersion:
      return "sdp_v";
    case LineRole::SdpOrigin:
      return "sdp_o";
    case LineRole::SdpSession:
      return "sdp_s";
    case LineRole::SdpConnection:
      return "sdp_c";
    case LineRole::SdpTime:
      return "sdp_t";
    case LineRole::SdpMedia:
      return "sdp_m";
    case LineRole::SdpAttribute:
      return "sdp_a";
    case LineRole::Other:
      return "other";
    case LineRole::Added:
      return "added";
    case LineRole::Removed:
      return "removed";
  }
  return "other";
}

const char* kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::PrivateToPublic:
      return "private_to_public";
    case ChangeKind::AddressReplaced:
      return "address_replaced";
    case ChangeKind::PortChanged:
      return "port_changed";
    case ChangeKind::LengthCorrected:
      return "length_corrected";
    case ChangeKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string meaning(const LineChange& c) {
  const bool address = c.kind == ChangeKind::PrivateToPublic || c.kind == ChangeKind::AddressReplaced;
  switch (c.role) {
    case LineRole::Via:
      if (address)
        return "The router puts its own address into the Via header, so answers to your phone go through it.";
      break;
    case LineRole::Contact:
      if (address)
        return "The router replaces your phone's contact address, so the provider reaches your phone only through the "
               "router.";
      break;
    case LineRole::SdpOrigin:
    case LineRole::SdpConnection:
      if (address) return "The router replaces your phone's address in the SDP: audio may go one way or be lost.";
      break;
    case LineRole::SdpMedia:
      if (c.kind == ChangeKind::PortChanged)
        return "The router changes the audio port in the SDP: audio may go one way or be lost.";
      break;
    case LineRole::CallId:
      if (address)
        return "The router rewrites the Call-ID, so the two ends may not agree which call a message belongs to.";
      break;
    case LineRole::ContentLength:
      if (c.kind == ChangeKind::LengthCorrected)
        return "The router fixes the body length after rewriting the SDP; this follows from the other changes.";
      break;
    case LineRole::Added:
      return "A line was added on the way; the provider sees a request your phone did not send.";
    case LineRole::Removed:
      return "A line was removed on the way; the provider misses part of what your phone sent.";
    default:
      break;
  }
  if (address)
    return "The router replaces your phone's address in this line, so the provider sees the router instead of your "
           "phone.";
  if (c.kind == ChangeKind::PortChanged)
    return "The router changes a port in this line, so answers may go to a port your phone does not listen on.";
  return "This line was changed in a way the probe cannot explain; calls may fail in odd ways.";
}

}  // namespace kelvaro
