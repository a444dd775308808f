/*
 * Turns a path report into JSON, with one object per hop inside one for the whole path. Judgements
 * are matched to hops by index, so each hop needs its judgement at the same position. Values that
 * are unknown or do not apply become null, which leaves false for what was really established.
 */
#include "path_json.h"

#include "path_report.h"

namespace kelvaro {
namespace {

using nlohmann::json;

const char* answer_name(const HopObservation& h) {
  if (!h.reply) return nullptr;
  // There is no default, so a compiler can warn when a new kind is added; time exceeded leaves
  // through the return at the end.
  switch (h.reply->kind) {
    case HopReply::Reached:
      return "daemon";
    case HopReply::Unreachable:
    case HopReply::TooBig:  // never kept as a hop's answer
      return "unreachable";
    case HopReply::TimeExceeded:
      break;
  }
  return "time_exceeded";
}

}  // namespace

json path_json(const PathReport& p) {
  json hops = json::array();
  for (size_t i = 0; i < p.hops.size(); ++i) {
    const HopObservation& h = p.hops[i];
    const HopJudgement j = p.judgements[i];
    // Only these two outcomes tell whether the request was altered; for the others rewritten is
    // null, not false.
    const bool judged = j == HopJudgement::Unchanged || j == HopJudgement::Rewritten;
    // Both arms of each conditional are wrapped in json because they need a common type.
    hops.push_back(
        {{"hop", h.hop},
         {"tries", h.tries},
         {"address", h.reply ? json(h.reply->address) : json(nullptr)},
         {"answer", h.reply ? json(answer_name(h)) : json(nullptr)},
         {"quote_bytes", h.reply && h.reply->kind != HopReply::Reached ? json(h.reply->quote.size()) : json(nullptr)},
         {"long_enough", h.reply ? json(judged) : json(nullptr)},
         {"rewritten", judged ? json(j == HopJudgement::Rewritten) : json(nullptr)},
         {"judgement", judgement_name(j)}});
  }
  const bool located = p.box.has_value();
  const std::string advice = path_advice(p);
  // A located box gives no reason, and an unlocated one no hop number. after_hop must be set
  // whenever a box is located without a proxy, since it is dereferenced then.
  return {{"transport", p.transport ? json(transport_name(*p.transport)) : json(nullptr)},
          {"located", located},
          {"verdict", verdict_text(p)},
          {"reason", located ? json(nullptr) : json(reason_name(p.verdict.reason))},
          {"rewritten_after_hop", located && !p.proxy ? json(*p.verdict.after_hop) : json(nullptr)},
          {"proxy", p.proxy},
          {"box", p.box ? json(box_name(*p.box)) : json(nullptr)},
          {"explanation", path_sentence(p)},
          {"advice", advice.empty() ? json(nullptr) : json(advice)},
          {"default_gateway", p.default_gateway ? json(*p.default_gateway) : json(nullptr)},
          {"gateway", p.gateway ? json(*p.gateway) : json(nullptr)},
          {"needed_bytes", p.needed_bytes ? json(p.needed_bytes) : json(nullptr)},
          {"time_ms", p.transport == Transport::Udp && !p.error && p.verdict.reason != NotLocated::Unavailable
                          ? json(p.time_ms)
                          : json(nullptr)},
          {"error", p.error ? json(*p.error) : json(nullptr)},
          {"hops", hops}};
}

}  // namespace kelvaro
