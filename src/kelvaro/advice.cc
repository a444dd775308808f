/*
 * Turns the outcomes of a test run into the text a user reads: what happened on the way, what it
 * means and what to do. explain_text() goes through the transports and joins a headline, the
 * changed lines, the public address and the advice; alternate_text() compares each main test with
 * the one on the alternate port. advice_for() decides what to recommend for one transport, and
 * advice() merges those lists for the whole run. Nothing here changes the report or keeps state
 * between calls.
 */
#include "advice.h"

#include <algorithm>

#include "path_report.h"
#include "tls_report.h"

namespace kelvaro {
namespace {

// One shared text for both transports, so that advice() can recognise the repetition and give it
// once.
const std::string SWITCH_OFF =
    "Switch the SIP ALG off in your router (it may be called SIP helper, SIP passthrough or SIP fixup).";

std::string port_text(const std::optional<unsigned short>& p) { return p ? std::to_string(*p) : "unknown"; }

// "198.18.100.1, port 40000 (the local port 5060 was not kept)"
std::string public_text(const TestOutcome& o) {
  const PublicView& v = o.view;
  if (!v.public_address) return "unknown (the daemon did not say)";
  std::string t = *v.public_address + ", port " + port_text(v.public_port);
  // `nat` may be unset, which means not known. Only a definite "no NAT" ends the text here;
  // otherwise the note on the local port follows, if that is known.
  if (v.nat && !*v.nat) return t + " (no NAT: it is your own address)";
  if (v.port_kept)
    t += *v.port_kept ? " (local port kept)" : " (local port " + std::to_string(o.local_port) + " not kept)";
  return t;
}

// Text from the wire as the terminal may show it: printable and not too long.
std::string printable(const std::string& text) {
  // Counts bytes of the input: a text of exactly 100 is shown whole, one of 101 as its first 100
  // and "...".
  constexpr size_t MAX = 100;
  std::string out;
  for (size_t i = 0; i < text.size() && i < MAX; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
  }
  return text.size() > MAX ? out + "..." : out;
}

std::string shown(const std::string& line) { return "\"" + printable(line) + "\""; }

// Gives the first field of that type, or null if the change has none, so callers must check. The
// pointer leads into `c.fields` and is good only as long as `c` is.
const FieldChange* field_of(const LineChange& c, FieldType type) {
  for (const auto& f : c.fields)
    if (f.type == type) return &f;
  return nullptr;
}

std::string value_or_none(const std::optional<std::string>& v) { return v ? printable(*v) : "none"; }

// "the port 5060 ... 40000", joined by `verb` (" by " or " was replaced by ").
std::string port_change_text(const LineChange& c, const std::string& verb) {
  const FieldChange* f = field_of(c, FieldType::Port);
  if (!f) return "a port changed";
  std::string t = "the port " + value_or_none(f->sent) + verb + value_or_none(f->received);
  // With " by " as the verb this may read "the port 5060 by 40000, the public port the daemon
  // saw".
  return c.to_public_port ? t + ", the public port the daemon saw" : t;
}

std::string length_text(const std::optional<unsigned long long>& n) { return n ? std::to_string(*n) : "?"; }

// Builds one sentence from the line's role and the kind of change, then adds what meaning() says
// of it. The details come from the fields of the change, and a missing field gives a vaguer
// wording instead of an error.
std::string change_text(const LineChange& c, const std::string& local_ip) {
  std::string what = std::string(role_name(c.role)) + ": ";
  // Set only by the cases that need a field, each asking for its own type; it may still be null
  // after that.
  const FieldChange* f = nullptr;
  switch (c.kind) {
    case ChangeKind::PrivateToPublic:
      what += "your address " + local_ip + " was replaced by the public address " + printable(c.replaced_by);
      break;
    case ChangeKind::AddressReplaced:
      what += "your address " + local_ip + " was replaced by " + printable(c.replaced_by);
      break;
    case ChangeKind::ServerAddressReplaced:
      f = field_of(c, FieldType::Host);
      what += "the server's address " + (f ? value_or_none(f->sent) : std::string("?")) + " was replaced by " +
              printable(c.replaced_by);
      break;
    case ChangeKind::PortChanged:
      what += port_change_text(c, " was replaced by ");
      break;
    case ChangeKind::IdentifierChanged:
      f = field_of(c, FieldType::Identifier);
      what += "the " + (f ? f->field : std::string("identifier")) + " was replaced";
      break;
    case ChangeKind::LengthCorrected:
      what += "the length was corrected after the rewrite (" + length_text(c.declared_length) + " bytes)";
      break;
    case ChangeKind::LengthStale:
      what += "Content-Length says " + length_text(c.declared_length) + " bytes, the body has " +
              (c.actual_length ? std::to_string(*c.actual_length) : "more");
      break;
    case ChangeKind::BodyCut:
      what += "the body arrived cut off";
      break;
    case ChangeKind::BodyRemoved:
      what += "removed with the body";
      break;
    case ChangeKind::MaxForwardsDecremented:
      f = field_of(c, FieldType::Number);
      what += "Max-Forwards went down" +
              (f ? " from " + value_or_none(f->sent) + " to " + value_or_none(f->received) : std::string());
      break;
    case ChangeKind::ProxyHeaderAdded:
      what += "a proxy added " + shown(c.received);
      break;
    case ChangeKind::PrivateAddressAdded:
      what += shown(c.received) + " was added, carrying your private address " + local_ip;
      break;
    case ChangeKind::LineAdded:
      what += shown(c.received) + " was added";
      break;
    case ChangeKind::LineRemoved:
      what += shown(c.sent) + " was removed";
      break;
    case ChangeKind::NameForm:
      f = field_of(c, FieldType::Name);
      what += "the header name " +
              (f ? "\"" + value_or_none(f->sent) + "\" arrived as \"" + value_or_none(f->received) + "\""
                 : std::string("changed form"));
      break;
    case ChangeKind::Whitespace:
      what += "only white space changed";
      break;
    case ChangeKind::Unknown:
      what += "changed";
      break;
  }
  const bool address = c.kind == ChangeKind::PrivateToPublic || c.kind == ChangeKind::AddressReplaced ||
                       c.kind == ChangeKind::ServerAddressReplaced;
  if (address && c.port_changed) what += ", and " + port_change_text(c, " by ");
  return what + ". " + meaning(c);
}

// A hunk's changes, a run of removed or added lines of one kind told once.
std::string changes_text(const std::vector<LineChange>& changes, const std::string& local_ip) {
  std::string t;
  // The loop header has no step: `i` moves on by `n` at the end, past the whole run.
  for (size_t i = 0; i < changes.size();) {
    const LineChange& c = changes[i];
    size_t n = 1;
    // Only lines added or removed outright are grouped. A changed line of a known role is told by
    // itself, since its details differ from the next one's.
    const bool groups = c.role == LineRole::Added || c.role == LineRole::Removed;
    while (groups && i + n < changes.size() && changes[i + n].role == c.role && changes[i + n].kind == c.kind) ++n;
    if (n == 1) {
      t += "  - " + change_text(c, local_ip) + "\n";
    } else {
      // The run covers i to i + n - 1: with i = 2 and n = 4 the last line is number 5. Only the
      // first and last lines are quoted.
      const LineChange& last = changes[i + n - 1];
      // An added line has only its received text to show, a removed one only what was sent.
      const bool added = c.role == LineRole::Added;
      // One meaning() is enough for the run, as its lines share role and kind.
      t += "  - " + std::string(role_name(c.role)) + ": " + std::to_string(n) + " lines, " +
           shown(added ? c.received : c.sent) + " to " + shown(added ? last.received : last.sent) + ". " + meaning(c) +
           "\n";
    }
    i += n;
  }
  return t;
}

std::string changes_text(const TestOutcome& o) {
  std::string t;
  size_t left_out = 0;
  for (const auto& h : o.rewrites.hunks) {
    t += changes_text(h.changes, o.local_address);
    left_out += h.sent_left_out + h.received_left_out;
  }
  // Changes that concern the message as a whole come after the hunks, in the same form.
  t += changes_text(o.rewrites.message_changes, o.local_address);
  // Either count alone brings the note. With no lines but two hunks left out it says "0 more
  // changed lines and 2 more hunks".
  if (left_out > 0 || o.rewrites.hunks_left_out > 0) {
    t += "  (Not listed: " + std::to_string(left_out) + " more changed lines";
    if (o.rewrites.hunks_left_out > 0) t += " and " + std::to_string(o.rewrites.hunks_left_out) + " more hunks";
    t += "; the mirror is garbled beyond what the probe explains.)\n";
  }
  return t;
}

// What the answer's Via said against what the daemon saw.
std::string answer_evidence(const TestOutcome& o) {
  std::string said;
  if (o.seen.via_received) said += "received=" + *o.seen.via_received;
  if (o.seen.via_rport) said += std::string(said.empty() ? "" : " ") + "rport=" + std::to_string(*o.seen.via_rport);
  std::string saw = o.seen.address ? *o.seen.address : "?";
  if (o.seen.port) saw += " port " + std::to_string(*o.seen.port);
  return "the Via of the daemon's answer arrived saying " + (said.empty() ? std::string("something else") : said) +
         ", while the daemon saw " + saw;
}

// The order of the checks matters: the sentences after the Unchanged case take the request as
// changed. NotSelected has no sentence of its own, so explain_text() skips it before calling this.
std::string headline(const TestOutcome& o) {
  if (o.result == Failed) return "the test failed" + (o.error ? ": " + *o.error : std::string()) + ".";
  if (o.result == Unchanged)
    return alg_seen(o) ? "the request arrived unchanged, but the daemon's answer was rewritten on its way back: a SIP "
                         "ALG is active."
                       : "the request arrived unchanged: no SIP ALG on the way.";
  if (only_harmless_changes(o))
    return "the request arrived changed, but only in ways SIP's rules allow: a SIP-aware device (a proxy or a SIP "
           "ALG) is on the way.";
  return "the request was rewritten on the way: a SIP ALG is active.";
}

// True if the request made it there and could be compared, whether or not it was rewritten.
bool reached(const TestOutcome& o) { return o.result == Unchanged || o.result == Changed; }

}  // namespace

// The first branches exclude one another: an ALG was seen, the test came through, the test failed
// with an answer on the alternate port, or it just failed. The advice on the NAT mapping is apart
// from them and may follow any of these.
std::vector<std::string> advice_for(const RunReport& r, Transport t) {
  const TestOutcome& o = r.main[t];
  // Null when this transport has no test on the alternate port; each use below checks it first.
  const TestOutcome* alt = r.alternate[t] ? &*r.alternate[t] : nullptr;
  // Stays empty without an alternate port. It is put only into sentences that also need `alt`.
  const std::string alt_port = r.options.alt_port ? r.options.alt_port->text() : "";
  std::vector<std::string> out;
  if (alg_seen(o)) {
    // Harmless changes to the request are not enough for the mild advice: the daemon's answer must
    // not have been rewritten either. Not knowing counts as not rewritten.
    if (only_harmless_changes(o) && !o.view.received_rewritten.value_or(false))
      out.push_back(
          "These changes are harmless; if calls still fail, switch the SIP ALG off in your router (it may "
          "be called SIP helper, SIP passthrough or SIP fixup).");
    else
      out.push_back(SWITCH_OFF);
    // Another port helps only if the ALG leaves it alone, so this needs the comparison of both
    // tests.
    if (alt && alg_scope(o, *alt) == AlgScope::StandardPortOnly)
      out.push_back("If you cannot switch it off, use port " + alt_port +
                    " for SIP: the request to it came through unchanged.");
    // Offered for UDP alone, as the result looked at is that of the main TCP test; for TCP it
    // would point to itself.
    if (t == Transport::Udp && clean(r.main[Transport::Tcp]))
      out.push_back("Or use SIP over TCP: it came through unchanged.");
  } else if (clean(o)) {
    out.push_back("Nothing to do for SIP over " + std::string(transport_label(t)) + ": it came through unchanged.");
  } else if (o.result == Failed && alt && reached(*alt)) {
    // No answer (time limit, closed, refused) where the same daemon answers on
    // another port: something on the way stops SIP to this one.
    const bool intercepted = o.error_kind == FailureKind::NotAMirror;
    // The start of both sentences below. An answer from something that is not the mirror still
    // counts as a failed test, but calling the port blocked would then be wrong.
    std::string found = "Port " + o.server_port.text() +
                        (intercepted ? " is answered on the way by something other than the mirror daemon"
                                     : " is blocked on the way (no answer came back)") +
                        ", but port " + alt_port + " of the same server answered";
    // An answer on the alternate port does not mean that the request got there unaltered, so the
    // port is recommended by itself only in the first case.
    if (clean(*alt))
      out.push_back(found + ": use port " + alt_port + " for SIP, the request to it came through unchanged.");
    else
      out.push_back(found +
                    ", though SIP to it is rewritten too: switch the SIP ALG off in your router, then use port " +
                    alt_port + ".");
  } else if (o.result == Failed) {
    // Neither port gave a result, or no alternate test was made, so there is nothing to tell a
    // blocked port from a passing fault.
    out.push_back("Run the test again; if it keeps failing, check that nothing blocks SIP over " +
                  std::string(transport_label(t)) + ".");
  }
  // Outside the chain above, since the mapping is about the NAT and not about rewriting.
  if (alt && mapping(o, *alt) == Mapping::EndpointDependent)
    out.push_back(
        "Your router gives each destination its own public port (a symmetric NAT): calls through it need a relay on "
        "the provider's side.");
  return out;
}

std::vector<std::string> advice(const RunReport& r) {
  std::vector<std::string> out;
  // The transports often lead to the same sentence, such as SWITCH_OFF, which is kept once, where
  // it first came up. A linear search will do for a handful of texts.
  for (Transport t : TRANSPORTS)
    for (const std::string& a : advice_for(r, t))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  // The TLS advice goes last and is not checked against the sentences before it.
  for (const std::string& a : tls_advice(r)) out.push_back(a);
  return out;
}

std::string alternate_text(const RunReport& r) {
  if (!r.options.alt_port) return "";
  std::string t = "\n\nAlternate port " + r.options.alt_port->text() + ":\n";
  for (Transport i : TRANSPORTS) {
    // A transport without an alternate test gets no line at all.
    if (!r.alternate[i]) continue;
    const TestOutcome& a = *r.alternate[i];
    t += "- SIP " + std::string(transport_label(i)) + " ALG: " + summary_text(a.result);
    // The summary speaks of the request only, so an ALG that showed itself in the answer alone has
    // to be mentioned here.
    if (a.result == Unchanged && alg_seen(a)) t += " (but the answer was rewritten on its way back)";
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
      // Any other scope adds nothing, and the line ends after the summary.
      default:
        break;
    }
    t += "\n";
    // The mapping compares the public ports seen by the two daemon ports, and is reported for UDP
    // only.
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

// Tells the story of each selected transport in a fixed order: headline, changes, public address,
// a rewritten answer, advice. The path and TLS parts follow, since they belong to the run as a
// whole.
std::string explain_text(const RunReport& r) {
  std::string t = "\n\nExplanation:\n";
  for (Transport i : TRANSPORTS) {
    const TestOutcome& o = r.main[i];
    if (o.result == NotSelected) continue;
    t.append("\n").append(transport_label(i)).append(": ").append(headline(o)).append("\n");
    if (o.result == Changed) t += changes_text(o);
    // A failed test has no view from the daemon worth showing, so it goes straight from the
    // headline to the advice.
    if (o.result != Failed) {
      t += "  Public address: " + public_text(o) + ".\n";
      if (o.view.received_rewritten.value_or(false)) {
        // After a changed request the rewritten answer is one more sign of the same thing, hence
        // "also". After an unchanged one it is the only sign, so the text adds why it matters.
        if (o.result == Changed)
          t += "  The router also rewrote the daemon's answer on its way back: " + answer_evidence(o) + ".\n";
        else
          t += "  The router rewrote the daemon's answer on its way back: " + answer_evidence(o) +
               ". A device that rewrites SIP answers may as well rewrite calls coming in to your phone.\n";
      }
    }
    // Unlike advice(), this keeps repetitions: each transport's section shall be complete by
    // itself.
    for (const std::string& a : advice_for(r, i)) t += "  What to do: " + a + "\n";
  }
  // The path is optional in the report. Its advice may be empty even when there is a path, and
  // then no "What to do" line is written.
  if (r.path) {
    t += "\n" + path_sentence(*r.path) + "\n";
    if (std::string a = path_advice(*r.path); !a.empty()) t += "  What to do: " + a + "\n";
  }
  return t + tls_explain(r);
}

}  // namespace kelvaro
