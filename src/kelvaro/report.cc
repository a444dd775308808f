/*
 * Judges finished test outcomes without running anything. Single outcomes are first sorted into
 * ALG seen, clean or neither; the scope verdict then combines the main and the alternate run that
 * way, while the NAT mapping compares their public addresses and ports.
 */
#include "report.h"

namespace kelvaro {

bool alg_seen(const TestOutcome& o) {
  return o.result == Changed || (o.result == Unchanged && o.view.received_rewritten.value_or(false));
}

// Not the opposite of alg_seen: a failed or unselected test is neither, which is how alg_scope
// arrives at Unknown. An answer with no word on rewriting counts as not rewritten.
bool clean(const TestOutcome& o) { return o.result == Unchanged && !o.view.received_rewritten.value_or(false); }

bool only_harmless_changes(const TestOutcome& o) {
  const Rewrites& r = o.rewrites;
  // Without hunks the loop would find nothing to object to and answer true, and changes left out
  // of the list cannot be vouched for, so both cases answer false.
  if (o.result != Changed || r.hunks.empty() || r.hunks_left_out > 0 || !r.message_changes.empty()) return false;
  for (const auto& h : r.hunks) {
    if (h.sent_left_out > 0 || h.received_left_out > 0) return false;
    for (const auto& c : h.changes)
      if (!is_harmless(c)) return false;
  }
  return true;
}

AlgScope alg_scope(const TestOutcome& main, const TestOutcome& alt) {
  if (alg_seen(main) && clean(alt)) return AlgScope::StandardPortOnly;
  if (alg_seen(main) && alg_seen(alt)) return AlgScope::EveryPort;
  if (clean(main) && clean(alt)) return AlgScope::None;
  if (clean(main) && alg_seen(alt)) return AlgScope::AlternatePortOnly;
  return AlgScope::Unknown;
}

Mapping mapping(const TestOutcome& main, const TestOutcome& alt) {
  if (main.transport != Transport::Udp || alt.transport != Transport::Udp) return Mapping::Unknown;
  // With -lp 0 each run gets its own local port; their public ports then say
  // nothing about the NAT.
  if (main.local_port != alt.local_port) return Mapping::Unknown;
  // All four values must be present before they are dereferenced below.
  if (!main.view.public_address || !alt.view.public_address || !main.view.public_port || !alt.view.public_port)
    return Mapping::Unknown;
  // Same public address with port 40000 in both runs gives EndpointIndependent; 40000 and then
  // 40001 gives EndpointDependent.
  bool same = *main.view.public_address == *alt.view.public_address && *main.view.public_port == *alt.view.public_port;
  return same ? Mapping::EndpointIndependent : Mapping::EndpointDependent;
}

const char* scope_name(AlgScope scope) {
  switch (scope) {
    case AlgScope::None:
      return "none";
    case AlgScope::StandardPortOnly:
      return "standard_port_only";
    case AlgScope::EveryPort:
      return "every_port";
    case AlgScope::AlternatePortOnly:
      return "alternate_port_only";
    case AlgScope::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, as every one returns above.
  return "unknown";
}

const char* mapping_name(Mapping m) {
  switch (m) {
    case Mapping::EndpointIndependent:
      return "endpoint_independent";
    case Mapping::EndpointDependent:
      return "endpoint_dependent";
    case Mapping::Unknown:
      return "unknown";
  }
  return "unknown";
}

const char* summary_text(ProbeResult r) {
  switch (r) {
    case Unchanged:
      return "FALSE";
    case Changed:
      return "TRUE";
    case NotSelected:
      return "test dissabled";
    case Failed:
      return "test failed";
  }
  return "";
}

}  // namespace kelvaro
