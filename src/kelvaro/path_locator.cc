#include "path_locator.h"

#include <algorithm>

#include "net_address/net_address.h"
#include "address_form.h"
#include "report.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;

// A reply from an address already placed at another hop is a late answer to
// an earlier try (one router cannot sit at two distances on one path).
bool seen_elsewhere(const std::vector<HopObservation>& hops, size_t index, const HopReply& reply) {
  for (size_t i = 0; i < hops.size(); ++i)
    if (i != index && hops[i].reply && hops[i].reply->address == reply.address) return true;
  return false;
}

}  // namespace

std::vector<HopObservation> trace_path(HopChannel& channel, const TraceLimits& limits) {
  const auto deadline = Clock::now() + limits.budget;
  std::vector<HopObservation> hops;
  int end = limits.max_hops;  // the last hop worth probing: where the trace cannot go further
  for (int pass = 0; pass < limits.tries && Clock::now() < deadline; ++pass) {
    for (int ttl = 1; ttl <= end && Clock::now() < deadline; ++ttl) {
      if (static_cast<int>(hops.size()) < ttl) hops.push_back({ttl, std::nullopt, 0});
      HopObservation& hop = hops[ttl - 1];
      if (hop.reply) continue;
      channel.drain();
      channel.send(ttl);
      ++hop.tries;
      const auto until = std::min(deadline, Clock::now() + limits.wait);
      while (auto reply = channel.wait(until)) {
        // Fragmentation needed comes from whichever router's link is too
        // small, not from this hop, and the system sends smaller from now
        // on: this try went unanswered and a later pass repeats it.
        if (reply->kind == HopReply::TooBig) break;
        if (seen_elsewhere(hops, ttl - 1, *reply)) continue;
        hop.reply = std::move(*reply);
        break;
      }
      if (hop.reply && hop.reply->kind != HopReply::TimeExceeded) {
        end = ttl;
        hops.resize(ttl);
        break;
      }
    }
  }
  return hops;
}

size_t first_difference(const std::string& sent, const std::string& received) {
  auto [s, r] = std::mismatch(sent.begin(), sent.end(), received.begin(), received.end());
  return static_cast<size_t>(s - sent.begin());
}

HopJudgement judge_quote(const std::string& sent, size_t first_diff, const std::string& quote) {
  // Only the bytes that were sent count: a router may quote more (padding,
  // RFC 4884 extensions), and that is no rewrite.
  const size_t n = std::min(quote.size(), sent.size());
  if (sent.compare(0, n, quote, 0, n) != 0) return HopJudgement::Rewritten;
  return n > first_diff ? HopJudgement::Unchanged : HopJudgement::TooShort;
}

Verdict locate_verdict(const std::vector<HopJudgement>& hops) {
  auto at = [&](size_t i) { return hops[i]; };
  const auto rewritten = std::find(hops.begin(), hops.end(), HopJudgement::Rewritten);
  const size_t j = static_cast<size_t>(rewritten - hops.begin());  // index of the first rewritten hop, or size
  // The last hop in front of it that showed the request unchanged; this
  // computer (hop 0) always did.
  size_t i = 0;
  for (size_t k = 0; k < j; ++k)
    if (at(k) == HopJudgement::Unchanged) i = k + 1;
  if (rewritten != hops.end() && i == j) return {static_cast<int>(i), NotLocated::None};

  bool too_short = false, all_silent = true;
  for (size_t k = i; k < j; ++k) too_short = too_short || at(k) == HopJudgement::TooShort;
  for (size_t k = 0; k < j; ++k) all_silent = all_silent && at(k) == HopJudgement::Silent;
  if (too_short) return {std::nullopt, NotLocated::QuotesTooShort};
  if (all_silent) return {std::nullopt, NotLocated::IcmpFiltered};
  return {std::nullopt, rewritten == hops.end() ? NotLocated::NotReached : NotLocated::HopsSilent};
}

Box box_for(int hop, const std::string& address) {
  if (hop <= 0) return Box::ThisComputer;
  if (hop == 1) return Box::YourRouter;
  return sondar::is_private_or_shared(address) ? Box::Provider : Box::OnTheWay;
}

PathReport locate_rewrite(const RunReport& report, TraceLimits limits) {
  PathReport path;
  const TestOutcome& udp = report.main[Transport::Udp];
  if (!can_trace_hops()) {
    path.verdict.reason = NotLocated::Unavailable;
    return path;
  }
  if (udp.result != Changed) {
    if (report.main[Transport::Tcp].result == Changed) {
      path.transport = Transport::Tcp;
      path.verdict.reason = NotLocated::TcpNotTraced;
    } else {
      path.verdict.reason = NotLocated::NotRewritten;
    }
    return path;
  }
  path.transport = Transport::Udp;
  // The main table's default gateway is read for IPv4 only; over IPv6 the route's own gateway names the router.
  if (!is_ipv6_literal(udp.local_address)) path.default_gateway = default_gateway();
  path.needed_bytes = first_difference(udp.sent, udp.received) + 1;
  // A hop's answer takes at most about the daemon's round trip; allow twice that.
  limits.wait = std::max(limits.wait, std::chrono::milliseconds(static_cast<long long>(2 * udp.time_ms)));

  const auto start = Clock::now();
  bool on_link = false;
  try {
    // The UDP test reached the daemon, so the port is one a socket takes.
    const unsigned short port = report.settings.server_port.for_socket().value_or(0);
    auto channel =
        open_hop_channel({udp.local_address, udp.local_port, bare_host(*report.settings.server_ip), port, udp.sent});
    if (!channel) {
      path.verdict.reason = NotLocated::Unavailable;
      return path;
    }
    path.gateway = channel->gateway();
    path.hops = trace_path(*channel, limits);
    on_link = channel->server_on_link();
  } catch (const std::exception& e) {
    path.error = e.what();
    path.verdict.reason = NotLocated::Failed;
    return path;
  }
  path.time_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  conclude(path, udp.sent, on_link);
  return path;
}

void conclude(PathReport& path, const std::string& sent, bool server_on_link) {
  const size_t first_diff = path.needed_bytes - 1;
  path.judgements.clear();
  for (const HopObservation& h : path.hops) {
    if (!h.reply)
      path.judgements.push_back(HopJudgement::Silent);
    else if (h.reply->kind == HopReply::Reached)
      path.judgements.push_back(HopJudgement::Rewritten);  // the main test's mirror showed it
    else
      path.judgements.push_back(judge_quote(sent, first_diff, h.reply->quote));
  }
  path.verdict = locate_verdict(path.judgements);
  if (path.verdict.after_hop == 0 && path.hops[0].reply->kind == HopReply::Reached && !server_on_link) {
    // A request with TTL 1 cannot reach a server behind a router; whatever
    // answered for it ends SIP in the first router: a SIP proxy rewriting there.
    path.proxy = true;
    path.box = Box::YourRouter;
    path.box_address = path.gateway ? path.gateway : path.default_gateway;
    if (!path.box_address) path.box_address = path.hops[0].reply->address;
  } else if (path.verdict.after_hop) {
    const int k = *path.verdict.after_hop;
    if (k > 0) path.box_address = path.hops[k - 1].reply->address;
    path.box = box_for(k, path.box_address.value_or(""));
  }
}

const char* reason_name(NotLocated reason) {
  switch (reason) {
    case NotLocated::None:
      return "located";
    case NotLocated::QuotesTooShort:
      return "quotes_too_short";
    case NotLocated::HopsSilent:
      return "hops_silent";
    case NotLocated::IcmpFiltered:
      return "icmp_filtered";
    case NotLocated::NotReached:
      return "not_reached";
    case NotLocated::NotRewritten:
      return "not_rewritten";
    case NotLocated::TcpNotTraced:
      return "tcp_not_traced";
    case NotLocated::Unavailable:
      return "unavailable";
    case NotLocated::Failed:
      return "failed";
  }
  return "failed";
}

const char* box_name(Box box) {
  switch (box) {
    case Box::ThisComputer:
      return "this_computer";
    case Box::YourRouter:
      return "your_router";
    case Box::Provider:
      return "provider";
    case Box::OnTheWay:
      return "on_the_way";
  }
  return "on_the_way";
}

const char* judgement_name(HopJudgement judgement) {
  switch (judgement) {
    case HopJudgement::Silent:
      return "silent";
    case HopJudgement::TooShort:
      return "too_short";
    case HopJudgement::Unchanged:
      return "unchanged";
    case HopJudgement::Rewritten:
      return "rewritten";
  }
  return "silent";
}

}  // namespace kelvaro
