#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "selfmark/selfmark.h"

namespace mirror {

using Verdict = sondar::selfmark::Verdict;

/// What the daemon can tell by itself about a probe's request that arrived
/// changed, beside the verdict. Views into the request and into constants.
struct Findings {
  // The source address the daemon saw is written in a Via, the Contact or
  // the body: a router put its public address there (a NAT-aware rewrite).
  bool source_in_via = false;
  bool source_in_contact = false;
  bool source_in_sdp = false;
  enum class Length { Matches, Differs, Absent } length = Length::Matches;
  // Header names the probe does not send, or sends fewer of; names it sends
  // that are missing. At most MAX_NAMES each, the rest left out.
  static constexpr size_t MAX_NAMES = 8;
  std::array<std::string_view, MAX_NAMES> added{};
  size_t added_count = 0;
  std::array<std::string_view, MAX_NAMES> removed{};
  size_t removed_count = 0;
  bool names_respelled = false;  // one of the probe's names in another case or its compact form
};

struct SelfCheck {
  Verdict verdict = Verdict::Unmarked;
  Findings findings;  // filled for a changed request only
};

/// The verdict on a request that assemble() split into `head` and `body`
/// (adjacent in memory) and whose From and Call-ID values it noted in `mark`,
/// seen from `source_address` (as the log writes it). Allocates nothing; reads
/// the head again only for a changed request.
SelfCheck self_check(std::string_view head, std::string_view body, const sondar::selfmark::MarkedFields& mark,
                     std::string_view source_address);

/// ", unchanged", ", unmarked" or ", changed: source address in Via Contact
/// SDP, Content-Length differs from the body, added Record-Route, removed
/// Allow, names respelled" (the parts that apply) appended to a log line.
void append_verdict_text(std::string& out, const SelfCheck& check);

/// "matches", "differs" or "absent", as the JSON log writes it.
std::string_view length_name(Findings::Length length);

}  // namespace mirror
