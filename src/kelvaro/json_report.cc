/*
 * Turns the report of a finished run into one JSON text for scripts. report_json() lays out the
 * top level and calls transport_json() for each transport and tls_json() for the TLS test; both
 * start from outcome_json(), which passes the rewritten lines through hunks_json() and
 * change_json(). What is unknown or does not apply is mostly written as null, so that keys stay in
 * place; only sends, tls and families are left out altogether when they have no meaning. The
 * functions only read the report and share no state.
 */
#include "json_report.h"

#include <nlohmann/json.hpp>

#include "advice.h"
#include "path_json.h"
#include "tls_report.h"

namespace kelvaro {
namespace {

using nlohmann::json;

template <typename T>
json or_null(const std::optional<T>& v) {
  // Only an absent value becomes null: an optional holding false, 0 or an empty string keeps that
  // value. Both branches are spelled as json because the conditional needs one common type.
  return v ? json(*v) : json(nullptr);
}

// A port as a number; text that is no number (a refused setting) as null.
json port_json(const std::optional<Port>& port) {
  // The empty optional has to be tested first, as value() is called through it.
  if (!port || !port->value()) return nullptr;
  return *port->value();
}

// Why a test or the run failed: a stable kind for scripts beside the text.
json failure_json(const std::optional<std::string>& text, FailureKind kind) {
  // The text alone decides whether there was a failure; without it the kind is ignored, whatever
  // it holds.
  if (!text) return nullptr;
  // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
  // array; one item of another shape would turn the whole into an array.
  return {{"kind", failure_kind_name(kind)}, {"text", *text}};
}

json change_json(const LineChange& c) {
  // An explicit array, since a default json is null and a change without fields would then print
  // null instead of [].
  json fields = json::array();
  for (const auto& f : c.fields)
    fields.push_back({{"field", f.field}, {"sent", or_null(f.sent)}, {"received", or_null(f.received)}});
  // An added line has no sent side and a removed one no received side, so that side is null. An
  // empty string there thus still means a line that existed but was empty.
  return {{"role", role_name(c.role)},
          {"kind", kind_name(c.kind)},
          {"sent", c.role == LineRole::Added ? json(nullptr) : json(c.sent)},
          {"received", c.role == LineRole::Removed ? json(nullptr) : json(c.received)},
          {"replaced_by", c.replaced_by.empty() ? json(nullptr) : json(c.replaced_by)},
          {"port_changed", c.port_changed},
          {"declared_length", or_null(c.declared_length)},
          {"actual_length", or_null(c.actual_length)},
          {"fields", fields},
          {"meaning", meaning(c)}};
}

// Keeps the order of the hunks and of the changes in each; no hunks give [], not null.
json hunks_json(const std::vector<ClassifiedHunk>& hunks) {
  json out = json::array();
  for (const auto& h : hunks) {
    json changes = json::array();
    for (const auto& c : h.changes) changes.push_back(change_json(c));
    out.push_back({{"note", h.note},
                   {"sent", h.sent},
                   {"received", h.received},
                   {"sent_left_out", h.sent_left_out},
                   {"received_left_out", h.received_left_out},
                   {"changes", changes}});
  }
  return out;
}

json outcome_json(const TestOutcome& o) {
  // A test that was not selected still has plain members with default values; this flag turns
  // address, port and time into null so that they are not read as measurements. The optional
  // members need no such guard.
  const bool ran = o.result != NotSelected;
  // The result goes out as the enumerator's number too, so renumbering the enumeration changes
  // what scripts read. A local port of 0 is written as null even for a test that ran.
  json out = {{"server_port", port_json(o.server_port)},
              {"result", static_cast<int>(o.result)},
              {"result_text", summary_text(o.result)},
              {"error", or_null(o.error)},
              {"failure", failure_json(o.error, o.error_kind)},
              {"local_address", ran ? json(o.local_address) : json(nullptr)},
              {"local_port", ran && o.local_port ? json(o.local_port) : json(nullptr)},
              {"public_address", or_null(o.view.public_address)},
              {"public_port", or_null(o.view.public_port)},
              {"nat", or_null(o.view.nat)},
              {"port_kept", or_null(o.view.port_kept)},
              {"received_rewritten", or_null(o.view.received_rewritten)},
              {"time_ms", ran ? json(o.time_ms) : json(nullptr)},
              {"hunks", hunks_json(o.rewrites.hunks)},
              {"hunks_left_out", o.rewrites.hunks_left_out},
              {"message_changes", [&] {
                 // A lambda called on the spot lets the loop stand inside the braced list.
                 json changes = json::array();
                 for (const auto& c : o.rewrites.message_changes) changes.push_back(change_json(c));
                 return changes;
               }()}};
  // Over UDP the request may have gone more than once.
  if (o.transport == Transport::Udp) out["sends"] = ran && o.sends ? json(o.sends) : json(nullptr);
  return out;
}

// One transport's object; the place for further per-transport sections.
json transport_json(const RunReport& r, Transport t) {
  json entry = outcome_json(r.main[t]);
  entry["selected"] = r.main[t].result != NotSelected;
  // Scope and mapping come from comparing the main test with the one on the alternate port, so
  // they exist only inside this object.
  if (r.alternate[t]) {
    json alt = outcome_json(*r.alternate[t]);
    alt["alg_scope"] = scope_name(alg_scope(r.main[t], *r.alternate[t]));
    alt["mapping"] = mapping_name(mapping(r.main[t], *r.alternate[t]));
    entry["alternate"] = alt;
  } else {
    entry["alternate"] = nullptr;
  }
  entry["advice"] = advice_for(r, t);
  return entry;
}

// The TLS test: the keys of the other transports and what the handshake showed.
json tls_json(const RunReport& r) {
  // Dereferenced unchecked: the caller must make sure that r.tls is set, as report_json() does.
  const TestOutcome& o = *r.tls;
  json entry = outcome_json(o);
  entry["selected"] = o.result != NotSelected;
  entry["alternate"] = nullptr;
  entry["advice"] = tls_advice(r);
  // Null when the test has no handshake facts. The certificate fields then print null, so
  // intercepted has three states: true, false, and null for not known.
  const TlsFacts* f = o.tls ? &*o.tls : nullptr;
  entry["certificate"] = f ? json(certificate_check_name(f->certificate)) : json(nullptr);
  // && binds tighter than the conditional, so the pointer is tested before it is followed. An
  // empty problem or key hash becomes null, while an empty subject or issuer stays an empty
  // string.
  entry["certificate_problem"] = f && !f->problem.empty() ? json(f->problem) : json(nullptr);
  entry["intercepted"] = f ? json(tls_intercepted(o)) : json(nullptr);
  const auto interception = tls_interception(o);
  entry["interception"] = interception ? json(interception_name(*interception)) : json(nullptr);
  entry["spki_sha256"] = f && !f->spki_sha256.empty() ? json(f->spki_sha256) : json(nullptr);
  entry["subject"] = f ? json(f->subject) : json(nullptr);
  entry["issuer"] = f ? json(f->issuer) : json(nullptr);
  entry["tls_version"] = f ? json(f->version) : json(nullptr);
  entry["cipher"] = f ? json(f->cipher) : json(nullptr);
  return entry;
}

json report_json(const RunReport& r) {
  const ProbeSettings& s = r.settings;
  const ExtraOptions& x = r.options;
  // This json type keeps object keys sorted, so the order of the assignments below does not show
  // in the output.
  json out;
  out["schema"] = JSON_SCHEMA_VERSION;
  out["settings"] = {{"interactive", s.interactive},
                     {"test_udp", s.test_udp},
                     {"test_tcp", s.test_tcp},
                     {"server_ip", or_null(s.server_ip)},
                     {"server_port", port_json(s.server_port)},
                     {"local_port", port_json(s.local_port)},
                     {"alt_port", port_json(x.alt_port)},
                     {"json", x.json},
                     {"explain", x.explain},
                     {"locate", x.locate},
                     {"tls", x.tls_port.has_value()},
                     {"tls_port", port_json(x.tls_port)},
                     {"tls_pin", or_null(x.tls_pin)}};
  out["error"] = or_null(r.stopped);
  out["failure"] = failure_json(r.stopped, r.stopped_kind);
  for (Transport t : TRANSPORTS) {
    // The transport's name is itself the key, so renaming a transport renames its section. After a
    // stopped run the key remains with null.
    const std::string name(transport_name(t));
    out[name] = r.stopped ? json(nullptr) : transport_json(r, t);
  }
  // Only with --tls, so that a run without it prints what it always printed.
  if (r.options.tls_port) out["tls"] = r.stopped || !r.tls ? json(nullptr) : tls_json(r);
  // A stopped run gives an empty list here, unlike the null of the transports, so a script can
  // loop over it without a check.
  out["advice"] = r.stopped ? json::array() : json(advice(r));
  out["path"] = r.path ? path_json(*r.path) : json(nullptr);
  out["exit_status"] = r.exit_status;
  // Only with --both: each family's run as a report of its own; the fields
  // above stay those of the first family, whose status is the exit status.
  if (!r.families.empty()) {
    json families = json::object();
    // Calls itself for each family's run; the nesting ends at a report whose own families are
    // empty. Whatever is not V6 goes under ipv4, and a second run with the same key would replace
    // the first.
    for (const RunReport& one : r.families)
      families[one.options.family == IpFamily::V6 ? "ipv6" : "ipv4"] = report_json(one);
    out["families"] = families;
  }
  return out;
}

}  // namespace

// The library's default handler throws on invalid UTF-8; with replace, a stray byte FF in a
// received line prints as U+FFFD, so such text is not byte-exact. Valid non-ASCII characters stay
// as they are, because the third argument turns escaping off.
std::string json_report(const RunReport& r) {
  // Replace invalid UTF-8 from the wire instead of failing to print.
  return report_json(r).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kelvaro
