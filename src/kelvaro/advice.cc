#include "advice.h"

#include <algorithm>

#include "tls_report.h"

namespace kelvaro {
namespace {

std::string port_text(const std::optional<unsigned short>& p) { return p ? std::to_string(*p) : "unknown"; }

// "198.18.100.1, port 40000 (the local port 5060 was not kept)"
std::string public_text(const TestOutcome& o) {
  const PublicView& v = o.view;
  if (!v.public_address) return "unknown (the daemon did not say)";
  std::string t = *v.public_address + ", port " + port_text(v.public_port);
  if (v.nat && !*v.nat) return t + " (no NAT: it is your own address)";
  if (v.port_kept)
    t += *v.port_kept ? " (local port kept)" : " (local port " + std::to_string(o.local_port) + " not kept)";
  return t;
}

std::string change_text(const LineChange& c, const std::string& local_ip) {
  std::string what = std::string(role_name(c.role)) + ": ";
  switch (c.kind) {
    case ChangeKind::PrivateToPublic:
      what += "your address " + local_ip + " was replaced by the public address " + c.replaced_by;
      break;
    case ChangeKind::AddressReplaced:
      what += "your address " + local_ip + " was replaced by " + c.replaced_by;
      break;
    case ChangeKind::PortChanged:
      what += "a port was changed";
      break;
    case ChangeKind::LengthCorrected:
      what += "the length was corrected after the rewrite";
      break;
    case ChangeKind::Unknown:
      what += "changed";
      break;
  }
  if (c.port_changed) what += ", and a port with it";
  return what + ". " + meaning(c);
}

}  // namespace

std::vector<std::string> advice_for(const RunReport& r, Transport t) {
  const TestOutcome& o = r.main[t];
  std::vector<std::string> out;
  if (o.result == CHANGED) {
    out.push_back("Switch the SIP ALG off in your router (it may be called SIP helper, SIP passthrough or SIP fixup).");
    if (r.alternate[t] && alg_scope(o, *r.alternate[t]) == AlgScope::StandardPortOnly)
      out.push_back("If you cannot switch it off, use port " + *r.options.alt_port +
                    " for SIP: the request to it came through unchanged.");
    if (t == Transport::Udp && r.main[Transport::Tcp].result == UNCHANGED)
      out.push_back("Or use SIP over TCP: it came through unchanged.");
  } else if (o.result == UNCHANGED) {
    out.push_back("Nothing to do for SIP over " + std::string(transport_label(t)) + ": it came through unchanged.");
  } else if (o.result == FAILED) {
    out.push_back("Run the test again; if it keeps failing, check that nothing blocks SIP over " +
                  std::string(transport_label(t)) + ".");
  }
  if (r.alternate[t] && mapping(o, *r.alternate[t]) == Mapping::EndpointDependent)
    out.push_back(
        "Your router gives each destination its own public port (a symmetric NAT): calls through it need a relay on "
        "the provider's side.");
  return out;
}

std::vector<std::string> advice(const RunReport& r) {
  std::vector<std::string> out;
  for (Transport t : TRANSPORTS)
    for (const std::string& a : advice_for(r, t))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  for (const std::string& a : tls_advice(r)) out.push_back(a);
  return out;
}

std::string alternate_text(const RunReport& r) {
  if (!r.options.alt_port) return "";
  std::string t = "\n\nAlternate port " + *r.options.alt_port + ":\n";
  for (Transport i : TRANSPORTS) {
    if (!r.alternate[i]) continue;
    const TestOutcome& a = *r.alternate[i];
    t += "- SIP " + std::string(transport_label(i)) + " ALG: " + summary_text(a.result);
    switch (alg_scope(r.main[i], a)) {
      case AlgScope::StandardPortOnly:
        t += " (the ALG watches the standard port only)";
        break;
      case AlgScope::EveryPort:
        t += " (the ALG watches every port)";
        break;
      case AlgScope::AlternatePortOnly:
        t += " (rewritten on the alternate port only)";
        break;
      default:
        break;
    }
    t += "\n";
    if (i == Transport::Udp) {
      switch (mapping(r.main[i], a)) {
        case Mapping::EndpointIndependent:
          t += "- NAT mapping: endpoint-independent (the same public port for both daemon ports)\n";
          break;
        case Mapping::EndpointDependent:
          t += "- NAT mapping: endpoint-dependent (a new public port for each daemon port)\n";
          break;
        case Mapping::Unknown:
          t += "- NAT mapping: unknown\n";
          break;
      }
    }
  }
  return t;
}

std::string explain_text(const RunReport& r) {
  std::string t = "\n\nExplanation:\n";
  for (Transport i : TRANSPORTS) {
    const TestOutcome& o = r.main[i];
    if (o.result == NOT_SELECTED) continue;
    t.append("\n").append(transport_label(i)).append(": ");
    if (o.result == FAILED) {
      t += "the test failed" + (o.error ? ": " + *o.error : std::string()) + ".\n";
    } else if (o.result == UNCHANGED) {
      t += "the request arrived unchanged: no SIP ALG on the way.\n";
    } else {
      t += "the request was rewritten on the way: a SIP ALG is active.\n";
      for (const auto& hunk : o.hunks)
        for (const auto& c : hunk.changes) t += "  - " + change_text(c, o.local_address) + "\n";
    }
    if (o.result != FAILED) {
      t += "  Public address: " + public_text(o) + ".\n";
      if (o.view.received_rewritten && *o.view.received_rewritten)
        t += "  The router also rewrote the address in the daemon's answer on the way back.\n";
    }
    for (const std::string& a : advice_for(r, i)) t += "  What to do: " + a + "\n";
  }
  return t + tls_explain(r);
}

}  // namespace kelvaro
