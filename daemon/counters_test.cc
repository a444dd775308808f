/*
 * Checks the counter table and the two texts made from it. The first test proves that rows and
 * counters match one to one, which the compile-time size checks alone cannot; the others drive
 * real counters through snapshot() and compare the log line and the metrics page with literal
 * text. Renaming, moving or rewording a row the literals cover thus fails here, and the expected
 * text has to change with it.
 */
#include "counters.h"

#include <set>

#include <gtest/gtest.h>

namespace mirror {
namespace {

// Uses the address of each counter inside one Counters object as its identity, so two rows that
// name the same field collide even when their labels differ.
TEST(CountersTest, EveryCounterHasOneRowAndEachFamilyOneHelp) {
  Counters c;
  std::set<const Counters::Count*> seen;
  std::set<std::string> families;
  std::string previous;
  for (const CounterInfo& row : counter_table()) {
    // insert() reports false in `second` when the address was already there, and the message then
    // names the row that repeats it.
    EXPECT_TRUE(seen.insert(&(c.*row.count)).second) << row.family << row.labels;
    // Rows of one family are adjacent: a family's HELP and TYPE come once.
    if (row.family != previous) {
      // Runs where the family changes. If a family came back after another one, say A, B, A, the
      // second A would already be in the set and fail here.
      EXPECT_TRUE(families.insert(row.family).second) << row.family;
    }
    // `previous` is a std::string, so the comparison above is by text; it starts empty, which
    // makes the first row count as a new family.
    previous = row.family;
  }
  // As many distinct addresses as there are figures, with a struct that holds exactly that many
  // counters, means no counter lacks a row.
  EXPECT_EQ(seen.size(), Counters::FIGURES);
}

// The counters are raised in a different order from the one expected in the text:
// refused_per_source goes up before too_large_udp yet is named last, because the summary follows
// the table.
TEST(CountersTest, SummaryNamesWhatHappenedSinceLastTime) {
  Counters c;
  auto before = c.snapshot();
  EXPECT_EQ(event_summary(before, c.snapshot()), "");
  Counters::add(c.probes_served_udp, 5);  // served probes have lines of their own
  Counters::add(c.log_lines_dropped, 2);  // and so have dropped log lines
  Counters::add(c.tcp_connections, 7);
  // Three figures have changed by now, but their rows have no words for the count line, so the
  // summary must stay empty and not show a bare prefix.
  EXPECT_EQ(event_summary(before, c.snapshot()), "");
  Counters::add(c.bad_input_udp, 3);
  Counters::add(c.rate_limited, 120);
  Counters::add(c.refused_per_source);
  Counters::add(c.too_large_udp, 4);
  Counters::add(c.timed_out_tcp, 2);
  EXPECT_EQ(event_summary(before, c.snapshot()),
            "not served: udp bad input 3, udp too large to answer 4, rate-limited 120, tcp timed out 2, "
            "tcp refused per source 1");
  // A fresh baseline: the earlier 3, 120 and the rest are in both snapshots and cancel out,
  // leaving just the 2 added next.
  auto later = c.snapshot();
  Counters::add(c.refused_fd, 2);
  EXPECT_EQ(event_summary(later, c.snapshot()), "not served: accept failed for want of descriptors 2");
}

// Compares the whole page, so header placement, spacing, row order and the final newline are all
// pinned, not just the names.
TEST(CountersTest, PrometheusTextWithTheAgreedNames) {
  Counters c;
  size_t i = 0;
  // Gives each counter its row's position, counted from 1, so a value tells which counter was
  // printed: were two rows to read each other's field, their numbers would be swapped.
  for (const CounterInfo& row : counter_table()) Counters::add(c.*row.count, ++i);
  // The loop left 1 in this counter, so adding the maximum less 1 lands exactly on the largest
  // 64-bit value; one more would wrap to 0.
  Counters::add(c.probes_served_udp, 18446744073709551615ull - 1);  // counters never wrap into negatives or exponents
  EXPECT_EQ(render_metrics(c.snapshot()),
            "# HELP kelvaro_probes_served_total SIP INVITE probes mirrored.\n"
            "# TYPE kelvaro_probes_served_total counter\n"
            "kelvaro_probes_served_total{transport=\"udp\"} 18446744073709551615\n"
            "kelvaro_probes_served_total{transport=\"tcp\"} 2\n"
            "kelvaro_probes_served_total{transport=\"tls\"} 3\n"
            "# HELP kelvaro_bad_input_total Requests ignored or refused as not a plausible INVITE.\n"
            "# TYPE kelvaro_bad_input_total counter\n"
            "kelvaro_bad_input_total{transport=\"udp\"} 4\n"
            "kelvaro_bad_input_total{transport=\"tcp\"} 5\n"
            "kelvaro_bad_input_total{transport=\"tls\"} 6\n"
            "# HELP kelvaro_too_large_total Valid INVITEs left unanswered because the answer would be too large "
            "for the request.\n"
            "# TYPE kelvaro_too_large_total counter\n"
            "kelvaro_too_large_total{transport=\"udp\"} 7\n"
            "# HELP kelvaro_rate_limited_total Requests dropped by the per-source rate limit.\n"
            "# TYPE kelvaro_rate_limited_total counter\n"
            "kelvaro_rate_limited_total 8\n"
            "# HELP kelvaro_refused_total TCP connections refused or closed early, by reason.\n"
            "# TYPE kelvaro_refused_total counter\n"
            "kelvaro_refused_total{reason=\"timed_out\"} 9\n"
            "kelvaro_refused_total{reason=\"connections\"} 10\n"
            "kelvaro_refused_total{reason=\"per_source\"} 11\n"
            "kelvaro_refused_total{reason=\"buffered\"} 12\n"
            "kelvaro_refused_total{reason=\"fd\"} 13\n"
            "kelvaro_refused_total{reason=\"tls_rate\"} 14\n"
            "# HELP kelvaro_tls_handshake_failed_total TLS connections refused or broken off before the handshake "
            "completed.\n"
            "# TYPE kelvaro_tls_handshake_failed_total counter\n"
            "kelvaro_tls_handshake_failed_total 15\n"
            "# HELP kelvaro_log_lines_dropped_total Log lines dropped because the log sink was stuck.\n"
            "# TYPE kelvaro_log_lines_dropped_total counter\n"
            "kelvaro_log_lines_dropped_total 16\n"
            "# HELP kelvaro_tcp_connections Open TCP connections.\n"
            "# TYPE kelvaro_tcp_connections gauge\n"
            "kelvaro_tcp_connections 17\n"
            "# HELP kelvaro_options_total SIP OPTIONS health checks answered with 200 OK.\n"
            "# TYPE kelvaro_options_total counter\n"
            "kelvaro_options_total{transport=\"udp\"} 18\n"
            "kelvaro_options_total{transport=\"tcp\"} 19\n"
            "kelvaro_options_total{transport=\"tls\"} 20\n"
            "# HELP kelvaro_verdicts_total Probes mirrored, by whether their request arrived as the probe built it "
            "(unchanged), changed on the way (changed), or carried no self-check mark (unmarked).\n"
            "# TYPE kelvaro_verdicts_total counter\n"
            "kelvaro_verdicts_total{transport=\"udp\",verdict=\"unchanged\"} 21\n"
            "kelvaro_verdicts_total{transport=\"udp\",verdict=\"changed\"} 22\n"
            "kelvaro_verdicts_total{transport=\"udp\",verdict=\"unmarked\"} 23\n"
            "kelvaro_verdicts_total{transport=\"tcp\",verdict=\"unchanged\"} 24\n"
            "kelvaro_verdicts_total{transport=\"tcp\",verdict=\"changed\"} 25\n"
            "kelvaro_verdicts_total{transport=\"tcp\",verdict=\"unmarked\"} 26\n"
            "kelvaro_verdicts_total{transport=\"tls\",verdict=\"unchanged\"} 27\n"
            "kelvaro_verdicts_total{transport=\"tls\",verdict=\"changed\"} 28\n"
            "kelvaro_verdicts_total{transport=\"tls\",verdict=\"unmarked\"} 29\n");
}

}  // namespace
}  // namespace mirror
