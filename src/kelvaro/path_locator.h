#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hop_channel.h"
#include "transport.h"

namespace kelvaro {

struct RunReport;

/// Bounds of one trace: hops, tries per hop, total time.
struct TraceLimits {
  int max_hops = 16;
  int tries = 3;
  std::chrono::milliseconds budget{3000};
  std::chrono::milliseconds wait{200};  // per try, for its answer
};

/// One hop as traced: the TTL, and what came back for it (nothing when silent).
struct HopObservation {
  int hop = 0;
  std::optional<HopReply> reply;
  int tries = 0;
};

/// Sends the request with TTL 1, 2, ... until the daemon answers (or a hop
/// says unreachable, or max_hops), one try per hop per pass; later passes
/// retry only the silent hops in front of the end, until the tries or the
/// budget run out. Fragmentation needed ends a try, never the trace.
/// Throws HopChannelError.
std::vector<HopObservation> trace_path(HopChannel& channel, const TraceLimits& limits);

/// What one hop's answer tells about the rewrite.
enum class HopJudgement {
  Silent,     // nothing came back
  TooShort,   // the quote ends before the first rewritten byte
  Unchanged,  // the quote covers the first rewritten byte and matches what was sent
  Rewritten,  // the quote differs from what was sent (or the daemon saw it rewritten)
};

/// Offset of the first byte where `received` departs from `sent`.
size_t first_difference(const std::string& sent, const std::string& received);

/// Judges a quote against the sent request, whose first rewritten byte (as
/// the daemon received it) is at `first_diff`, over the bytes that were sent
/// only: quoted bytes past them are not ours.
HopJudgement judge_quote(const std::string& sent, size_t first_diff, const std::string& quote);

/// Why the rewrite could not be placed between two hops.
enum class NotLocated {
  None,            // located
  QuotesTooShort,  // the hops in question quoted too little of the request
  HopsSilent,      // the hops in question did not answer
  IcmpFiltered,    // no hop in front of the daemon answered at all
  NotReached,      // no hop showed the rewrite and the daemon was not reached
  NotRewritten,    // the main tests found nothing to locate
  TcpNotTraced,    // only TCP was rewritten: a TCP request cannot be traced this way
  Unavailable,     // the platform cannot read ICMP errors without privileges
  Failed,          // the trace itself failed (socket error)
};

/// The verdict from the judged hops (index 0 is hop 1): the hop k such that
/// the rewrite happened between hop k and hop k+1 (0: this computer), or why not.
struct Verdict {
  std::optional<int> after_hop;
  NotLocated reason = NotLocated::None;
};
Verdict locate_verdict(const std::vector<HopJudgement>& hops);

/// The box that rewrote, named for the advice.
enum class Box { ThisComputer, YourRouter, Provider, OnTheWay };

/// Hop 1 is the user's router; a private or carrier-grade (100.64/10) address
/// further out is the provider's; a public one is something on the way.
Box box_for(int hop, const std::string& address);

/// The whole --locate result.
struct PathReport {
  std::optional<Transport> transport;  // none when nothing was rewritten
  std::vector<HopObservation> hops;
  std::vector<HopJudgement> judgements;  // one per hop
  Verdict verdict;
  std::optional<Box> box;
  std::optional<std::string> box_address;  // the address to name in the advice
  bool proxy = false;  // the daemon, not on our link, answered at TTL 1: a SIP proxy in the router did
  std::optional<std::string> default_gateway;  // of the main table
  std::optional<std::string> gateway;          // of the route the system uses to the server: "your router"
  std::optional<std::string> error;            // when the trace failed
  size_t needed_bytes = 0;                     // quote length needed to judge a hop
  double time_ms = 0;
};

/// Runs --locate after the main tests: traces UDP when it was rewritten,
/// reports TCP as not located when only TCP was. `limits.wait` is stretched
/// to the main test's round trip.
PathReport locate_rewrite(const RunReport& report, TraceLimits limits = {});

/// Judges the traced hops of `path` against the request as sent (needed_bytes
/// set from the first rewritten byte) and draws the verdict and the box.
void conclude(PathReport& path, const std::string& sent, bool server_on_link);

/// The names used in JSON.
const char* reason_name(NotLocated reason);
const char* box_name(Box box);
const char* judgement_name(HopJudgement judgement);

}  // namespace kelvaro
