/*
 * Turns a finished PathReport into the English shown to the user: a hop-by-hop listing with a
 * verdict, one sentence that says where the rewrite happens, and advice on whom to ask or what to
 * switch off. Nothing is judged here; the functions only read what conclude() or an early return
 * of locate_rewrite left in the report. A report with a box gets a place and advice, one without
 * gets the reason and no advice.
 */
#include "path_report.h"

namespace kelvaro {
namespace {

// `hop` counts from 1, with 0 for this computer, so it must not exceed the number of hops.
std::string hop_name(const PathReport& p, int hop) {
  if (hop == 0) return "this computer";
  const HopObservation& h = p.hops[hop - 1];
  return "hop " + std::to_string(hop) + " (" + (h.reply ? h.reply->address : "no answer") + ")";
}

// The optional must be set. conclude() sets it for every box except ThisComputer, so callers must
// not use this for that one.
const std::string& box_address(const PathReport& p) { return *p.box_address; }

// Hop 1 rewrote, and it answered from another address than the gateway the
// system routes the server through: name the hop by its own address only.
bool first_hop_not_gateway(const PathReport& p) {
  // A proxy is left out because its box address was chosen from the gateways and is not the
  // address that answered. The default gateway does not count either: a route to the server may
  // well use another one.
  return p.box == Box::YourRouter && !p.proxy && p.gateway && p.box_address && *p.gateway != *p.box_address;
}

// A fragment without a capital or a full stop, since the callers put it after a colon and close
// the sentence themselves.
std::string reason_text(const PathReport& p) {
  switch (p.verdict.reason) {
    case NotLocated::None:
      return "";
    case NotLocated::QuotesTooShort:
      // needed_bytes is one more than the offset of the first rewritten byte: a difference at
      // offset 59 gives 60.
      return "quotes too short (the routers sent back less than the first " + std::to_string(p.needed_bytes) +
             " bytes of the request, where the rewrite starts)";
    case NotLocated::HopsSilent:
      return "hops silent (the routers in question did not answer)";
    case NotLocated::IcmpFiltered:
      return "ICMP filtered (no router on the way answered)";
    case NotLocated::NotReached:
      return "no router showed the rewrite and the daemon did not answer";
    case NotLocated::NotRewritten:
      return "nothing was rewritten";
    case NotLocated::TcpNotTraced:
      return "only TCP was rewritten, and a request over TCP cannot be traced hop by hop";
    case NotLocated::Unavailable:
      return "not available on this platform";
    case NotLocated::Failed:
      return "the trace failed" + (p.error ? ": " + *p.error : std::string());
  }
  return "";
}

std::string answer_text(const HopObservation& h) {
  if (!h.reply) return "no answer (" + std::to_string(h.tries) + (h.tries == 1 ? " try)" : " tries)");
  switch (h.reply->kind) {
    case HopReply::Reached:
      return h.reply->address + ", the daemon answered";
    case HopReply::Unreachable:
    case HopReply::TooBig:  // never kept as a hop's answer
      return h.reply->address + " says unreachable, quoted " + std::to_string(h.reply->quote.size()) + " bytes";
    case HopReply::TimeExceeded:
      break;
  }
  // The full length of the quote, so it can be larger than the request when a router adds padding
  // or extensions.
  return h.reply->address + ", quoted " + std::to_string(h.reply->quote.size()) + " bytes";
}

}  // namespace

// The proxy case has to come first: its after_hop is 0, which would otherwise read as a rewrite
// between this computer and hop 1. The text starts in lower case, and path_text relies on that.
std::string verdict_text(const PathReport& p) {
  if (p.proxy) return "rewritten at hop 1, where a SIP proxy answered in the daemon's place";
  if (!p.verdict.after_hop) return "not located: " + reason_text(p);
  const int k = *p.verdict.after_hop;
  // Hop k + 1 exists whenever a hop k was found, because it is the first hop that showed the
  // rewrite.
  return "rewritten between " + hop_name(p, k) + " and " + hop_name(p, k + 1);
}

// Needs one judgement per hop, in the same order, as conclude() makes them.
std::string path_text(const PathReport& p) {
  std::string t = "\n\nWhere the request is rewritten";
  t += p.transport ? " (" + std::string(transport_label(*p.transport)) + "):\n" : ":\n";
  for (size_t i = 0; i < p.hops.size(); ++i) {
    t += "- hop " + std::to_string(p.hops[i].hop) + ": " + answer_text(p.hops[i]);
    switch (p.judgements[i]) {
      case HopJudgement::Silent:
        // answer_text already said "no answer".
        break;
      case HopJudgement::TooShort:
        t += ", too short to judge";
        break;
      case HopJudgement::Unchanged:
        t += ", unchanged";
        break;
      case HopJudgement::Rewritten:
        t += ", rewritten";
        break;
    }
    t += "\n";
  }
  std::string v = verdict_text(p);
  // Makes the first letter a capital by ASCII arithmetic, which holds because verdict_text begins
  // with "rewritten" or "not located".
  v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return t + v + ".\n";
}

std::string path_sentence(const PathReport& p) {
  if (!p.box) return "Where on the path the request is rewritten could not be found: " + reason_text(p) + ".";
  // For a proxy the verdict says 0 while the box is the router at hop 1, so the number is set
  // here.
  const int k = p.proxy ? 1 : *p.verdict.after_hop;
  // Stays empty for this computer, which has no box address.
  const std::string where = p.box_address ? " (hop " + std::to_string(k) + ", " + box_address(p) + ")" : "";
  switch (*p.box) {
    case Box::ThisComputer:
      return "The request is rewritten on this computer, before it leaves it.";
    case Box::YourRouter: {
      if (first_hop_not_gateway(p))
        return "The request is rewritten at the first hop" + where + ", which is not " + *p.gateway +
               ", the gateway of your route to the server: a VPN, a proxy on this network or a router that answers "
               "from another of its addresses.";
      // The route's gateway wins; the main table's default stands in only when the route's is
      // unknown.
      const std::optional<std::string>& gateway = p.gateway ? p.gateway : p.default_gateway;
      // Past the check above, a mismatch can only come from the default gateway, and that is too
      // weak a sign to mention; the sentence then just leaves the gateway out.
      if (!gateway || *gateway != box_address(p)) return "The request is rewritten in your router" + where + ".";
      return "The request is rewritten in your router" + where +
             (p.gateway && p.gateway != p.default_gateway ? ", the gateway of your route to the server."
                                                          : ", your default gateway.");
    }
    case Box::Provider:
      return "The request is rewritten beyond your router, in your provider's equipment" + where + ".";
    case Box::OnTheWay:
      return "The request is rewritten further out, by a firewall or proxy on the way" + where + ".";
  }
  return "";
}

// Empty without a box, so a caller can tell that there is nothing to advise.
std::string path_advice(const PathReport& p) {
  if (!p.box) return "";
  switch (*p.box) {
    case Box::ThisComputer:
      return "Switch off SIP inspection in this computer's firewall, security or VPN software.";
    case Box::YourRouter:
      // The first hop may be a VPN or a proxy and not the router, so the advice calls it a box and
      // names only the address that answered.
      if (first_hop_not_gateway(p))
        return "Switch the SIP ALG off in the box at " + box_address(p) + " (the first hop on the way to the server).";
      return "Switch the SIP ALG off in your router at " + box_address(p) + ".";
    case Box::Provider:
      return "Ask your provider to switch the SIP ALG off in its equipment at " + box_address(p) +
             ": switching it off in your own router does not help.";
    case Box::OnTheWay:
      return "Ask whoever runs the firewall or proxy at " + box_address(p) +
             " (your network administrator or your provider) to stop it rewriting SIP.";
  }
  return "";
}

}  // namespace kelvaro
