/*
 * Checks the verdict drawn from one run, using a table of transport results, and then the
 * sentences chosen for all nine pairs of verdicts.
 */
#include "family_comparison.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvaro {
namespace {

TEST(FamilyComparison, VerdictOfOneFamily) {
  using V = FamilyVerdict;
  const struct {
    ProbeResult udp, tcp;
    bool answer_rewritten, stopped;
    V want;
  } cases[] = {
      {Changed, Unchanged, false, false, V::Rewritten},
      {Failed, Changed, false, false, V::Rewritten},      // one rewritten transport is enough
      {Unchanged, Unchanged, true, false, V::Rewritten},  // only the answer was rewritten
      {Unchanged, Unchanged, false, false, V::Clean},
      {NotSelected, Unchanged, false, false, V::Clean},
      {Unchanged, Failed, false, false, V::Untested},  // clean needs every selected test through
      {Unchanged, Unchanged, false, true, V::Untested},
  };
  for (const auto& c : cases) {
    // A fresh report for each row keeps a stop text or rewritten answer from carrying over into
    // the next case.
    RunReport run;
    run.main[Transport::Udp].result = c.udp;
    run.main[Transport::Tcp].result = c.tcp;
    run.main[Transport::Udp].view.received_rewritten = c.answer_rewritten;
    // Only the presence of a stop text matters to the verdict; without it the last row would come
    // out Clean.
    if (c.stopped) run.stopped = "Couldn't get the server address (x): Host not found";
    EXPECT_EQ(family_verdict(run), c.want) << c.udp << c.tcp << c.answer_rewritten << c.stopped;
  }
}

TEST(FamilyComparison, EveryPairHasItsOwnSentence) {
  using V = FamilyVerdict;
  const V all[] = {V::Rewritten, V::Clean, V::Untested};
  std::set<std::string> seen;
  for (V a : all)
    for (V b : all) {
      std::string text = compare_families(a, b);
      EXPECT_FALSE(text.empty());
      // insert reports false for a text already in the set, so two pairs sharing a sentence fail
      // here.
      EXPECT_TRUE(seen.insert(text).second) << text;
    }
  // Uniqueness alone would not notice two swapped rows, so the pairs with opposite advice are
  // checked word for word.
  EXPECT_EQ(compare_families(V::Rewritten, V::Clean), "IPv4 is rewritten, IPv6 is clean: prefer IPv6 for SIP.");
  EXPECT_EQ(compare_families(V::Clean, V::Rewritten), "IPv4 is clean, IPv6 is rewritten: prefer IPv4 for SIP.");
}

}  // namespace
}  // namespace kelvaro
