/*
 * Boils each address family's run down to one verdict, then looks up the sentence for the pair of
 * verdicts. families_text passes both runs through family_verdict and hands the results to
 * compare_families; no state is kept between calls.
 */
#include "family_comparison.h"

namespace kelvaro {

FamilyVerdict family_verdict(const RunReport& run) {
  // Checked first, so a stopped run is Untested even if a transport in it already shows a rewrite.
  if (run.stopped) return FamilyVerdict::Untested;
  bool rewritten = false, all_clean = true, any = false;
  for (Transport t : TRANSPORTS) {
    const TestOutcome& o = run.main[t];
    if (o.result == NotSelected) continue;
    any = true;
    rewritten = rewritten || alg_seen(o);
    all_clean = all_clean && clean(o);
  }
  // One rewritten transport is enough to say so; clean needs every test to have come through.
  if (rewritten) return FamilyVerdict::Rewritten;
  // Without `any`, a run whose transports are all NotSelected would keep all_clean true and pass
  // as Clean.
  return any && all_clean ? FamilyVerdict::Clean : FamilyVerdict::Untested;
}

std::string compare_families(FamilyVerdict ipv4, FamilyVerdict ipv6) {
  using V = FamilyVerdict;
  static const struct {
    V ipv4, ipv6;
    const char* text;
  } TABLE[] = {
      {V::Rewritten, V::Clean, "IPv4 is rewritten, IPv6 is clean: prefer IPv6 for SIP."},
      {V::Clean, V::Rewritten, "IPv4 is clean, IPv6 is rewritten: prefer IPv4 for SIP."},
      {V::Rewritten, V::Rewritten, "IPv4 and IPv6 are both rewritten: switching family does not avoid the ALG."},
      {V::Clean, V::Clean, "IPv4 and IPv6 are both clean: either family is fine for SIP."},
      {V::Rewritten, V::Untested, "IPv4 is rewritten; IPv6 could not be tested, so it is no known way around."},
      {V::Clean, V::Untested, "IPv4 is clean; IPv6 could not be tested."},
      {V::Untested, V::Rewritten, "IPv6 is rewritten; IPv4 could not be tested, so it is no known way around."},
      {V::Untested, V::Clean, "IPv6 is clean; IPv4 could not be tested."},
      {V::Untested, V::Untested, "Neither IPv4 nor IPv6 could be tested."},
  };
  for (const auto& row : TABLE)
    if (row.ipv4 == ipv4 && row.ipv6 == ipv6) return row.text;
  // The nine rows cover all three-by-three pairs, so this is reached only if FamilyVerdict gains a
  // value without matching rows.
  return "";
}

std::string families_text(const std::vector<RunReport>& families) {
  // Guards the two index accesses below; with a single family the text is empty, so appending it
  // adds nothing.
  if (families.size() != 2) return "";
  return "\n\nIPv4 and IPv6 compared:\n  " +
         compare_families(family_verdict(families[0]), family_verdict(families[1])) + "\n";
}

}  // namespace kelvaro
