/*
 * Turns the outcome of the TLS test into a verdict on interception, and the verdict into advice
 * and text for the run's report. tls_interception draws the verdict from the mirror result and the
 * certificate check alone; tls_text, tls_explain and tls_advice all ask it, so their wording
 * agrees. Nothing is stored, and each call works the verdict out again from the report. Two
 * optionals guard the data: r.tls for the test and o.tls for the handshake, and both are tested
 * before their fields are read.
 */
#include "tls_report.h"

namespace kelvaro {
namespace {

// An outcome without a handshake counts as not checked, so o.tls needs no test of its own before
// this call.
bool checked(const TestOutcome& o) {
  return o.tls && (o.tls->certificate == CertificateCheck::Verified || o.tls->certificate == CertificateCheck::Pinned);
}

// True when the request came back, rewritten or not. A handshake can succeed and the test still
// fail, which leaves a certificate but nothing mirrored.
bool mirrored(const TestOutcome& o) { return o.result == Unchanged || o.result == Changed; }

std::string certificate_text(const TlsFacts& f) {
  switch (f.certificate) {
    case CertificateCheck::Verified:
      return "verified (the system trusts it for this host name)";
    case CertificateCheck::Pinned:
      return "pinned (the key matches --tls-pin)";
    case CertificateCheck::Unverified:
      // An empty problem is what tells a bare address from a host name whose chain did not check
      // out.
      return f.problem.empty() ? "unverified (a bare address and no --tls-pin)"
                               : "unverified (could not be checked: " + f.problem + ")";
    case CertificateCheck::Mismatch:
      return "MISMATCH (" + f.problem + ")";
  }
  return "";
}

// How to check an unverified key next time: pin it, once it is known to be the daemon's.
std::string pin_hint(const TlsFacts& f) {
  // Without a key there is nothing to pin. The callers test spki_sha256 first, so that no sentence
  // is left with a gap where the hint belongs.
  if (f.spki_sha256.empty()) return "";
  return "if " + f.spki_sha256 + " is the daemon's key, run again with --tls-pin " + f.spki_sha256;
}

// Both explanations of a key that fails the pin, the pin's own fault first.
std::string pin_doubt(const RunReport& r, const TlsFacts& f) {
  return "the pin may be wrong or outdated (--tls-pin " + r.options.tls_pin.value_or("") +
         ": mistyped, or the daemon has a new key; it presented " + f.spki_sha256 +
         "), or something on the way ends TLS and reads SIP inside (TLS interception)";
}

}  // namespace

std::optional<Interception> tls_interception(const TestOutcome& o) {
  if (!o.tls) return std::nullopt;
  // The daemon mirrors what it decrypted: a rewrite inside TLS means something
  // in between decrypted it, whatever the certificate, unless the key is the
  // pinned one.
  if (o.result == Changed && o.tls->certificate != CertificateCheck::Pinned) return Interception::Certain;
  // Reached when the result is not Changed or the key is the pinned one. So Failed with Mismatch
  // still gives Possible, and Changed with Pinned gives None.
  switch (o.tls->certificate) {
    case CertificateCheck::Mismatch:
      return Interception::Possible;
    case CertificateCheck::Unverified:
      return Interception::NotChecked;
    case CertificateCheck::Verified:
    case CertificateCheck::Pinned:
      break;
  }
  return Interception::None;
}

// An empty optional never equals Certain, so an outcome without a handshake gives false.
bool tls_intercepted(const TestOutcome& o) { return tls_interception(o) == Interception::Certain; }

const char* interception_name(Interception i) {
  switch (i) {
    case Interception::None:
      return "none";
    case Interception::NotChecked:
      return "not_checked";
    case Interception::Possible:
      return "possible";
    case Interception::Certain:
      return "certain";
  }
  return "not_checked";
}

// Gives at most one piece of advice; the order of the tests decides which. With UDP Changed and
// TLS Unchanged under a pinned key, it names TLS as the way round.
std::vector<std::string> tls_advice(const RunReport& r) {
  std::vector<std::string> out;
  if (!r.tls) return out;
  const TestOutcome& o = *r.tls;
  const auto interception = tls_interception(o);
  if (interception == Interception::Certain) {
    out.push_back(
        "TLS will not help behind this firewall: something on the way presents its own certificate and reads SIP "
        "inside TLS, and rewrites it.");
    return out;
  }
  // A Mismatch where nothing was mirrored passes this by and, not being Unchanged, gets no advice
  // further down either.
  if (interception == Interception::Possible && mirrored(o)) {
    out.push_back("Check --tls-pin: the server presented " + o.tls->spki_sha256 +
                  ". If the pin is wrong or outdated, pin that key once you know it is the daemon's; if the pin is "
                  "right, something on the way ends TLS, and TLS will not help behind this firewall.");
    return out;
  }
  // TLS is worth naming as a way round only when plain UDP or TCP was rewritten; with both
  // unchanged the result is empty.
  const bool alg = r.main[Transport::Udp].result == Changed || r.main[Transport::Tcp].result == Changed;
  // An unchanged Mismatch has already returned, so the branches part a checked certificate, a
  // failed check with a key to pin, and whatever is left.
  if (alg && o.result == Unchanged && checked(o))
    out.push_back("If you cannot switch the ALG off, use SIP over TLS on port " + o.server_port.text() +
                  ": it came through unchanged, from the server it claims to be.");
  else if (alg && o.result == Unchanged && o.tls && !o.tls->problem.empty() && !o.tls->spki_sha256.empty())
    out.push_back("SIP over TLS on port " + o.server_port.text() +
                  " came through unchanged, but the server's certificate could not be checked (" + o.tls->problem +
                  "): " + pin_hint(*o.tls) + " to know that TLS is a way round.");
  else if (alg && o.result == Unchanged)
    out.push_back("SIP over TLS on port " + o.server_port.text() +
                  " came through unchanged, but the server's certificate was not checked: run again with "
                  "--tls-pin or the server's host name to know that TLS is a way round.");
  return out;
}

std::string tls_text(const RunReport& r) {
  if (!r.tls) return "";
  const TestOutcome& o = *r.tls;
  std::string t = "\n\nSIP over TLS, port " + o.server_port.text() + ":\n";
  t += "- SIP TLS ALG: " + std::string(summary_text(o.result));
  if (o.error) t += " (" + *o.error + ")";
  t += "\n";
  if (o.tls) {
    t += "- Certificate: " + certificate_text(*o.tls) + "\n";
    t += "- Key: " + o.tls->spki_sha256 + "\n";
    t += "- " + o.tls->version + ", " + o.tls->cipher + "\n";
    // The dereference holds because o.tls is set: a missing handshake is the one case in which
    // tls_interception returns nothing.
    switch (*tls_interception(o)) {
      case Interception::Certain:
        t += "- Intercepted: a SIP ALG rewrites the request inside TLS interception\n";
        break;
      case Interception::Possible:
        t += "- Pin: the key does not match: " + pin_doubt(r, *o.tls) + "\n";
        break;
      case Interception::NotChecked:
        if (!o.tls->spki_sha256.empty()) t += "- To check it: " + pin_hint(*o.tls) + "\n";
        break;
      case Interception::None:
        break;
    }
  }
  return t;
}

std::string tls_explain(const RunReport& r) {
  if (!r.tls) return "";
  const TestOutcome& o = *r.tls;
  std::string t = "\nTLS: ";
  // Failures are sorted out first, so the later branches can dereference o.tls. A Mismatch whose
  // test Failed is therefore explained as a failed test, not as a doubtful pin.
  if (o.result == NotSelected || o.result == Failed || !o.tls) {
    t += "the test failed" + (o.error ? ": " + *o.error : std::string()) + ".\n";
  } else if (tls_intercepted(o)) {
    // Only a Mismatch lets the sentence open with the certificate; for Verified or Unverified the
    // rewrite alone is the evidence.
    t += o.tls->certificate == CertificateCheck::Mismatch
             ? "the certificate that arrived is not the server's (" + o.tls->problem + "), and the request"
             : std::string("the request");
    t += " was rewritten inside TLS, so a firewall or proxy on the way certainly ends TLS, reads what is inside and "
         "encrypts it again towards the server";
    if (o.tls->certificate == CertificateCheck::Verified)
      t += " (with a certificate this system trusts, e.g. from a company's own authority)";
    t += ": a SIP ALG inside TLS interception.\n";
  } else if (tls_interception(o) == Interception::Possible) {
    t += "the server's key does not match the pin, yet the request was mirrored (unchanged): " + pin_doubt(r, *o.tls) +
         ". Check the pin against the daemon's certificate before blaming the path.\n";
  } else if (o.tls->certificate == CertificateCheck::Unverified && !o.tls->problem.empty()) {
    t += "the request arrived unchanged; the server's certificate could not be checked (" + o.tls->problem +
         "): a daemon with a self-signed certificate looks like this, and so would a middlebox that ends TLS. To "
         "tell, pin the daemon's key: " +
         (o.tls->spki_sha256.empty() ? "run again with --tls-pin" : pin_hint(*o.tls)) + ".\n";
  } else {
    // A Changed result gets here only with the pinned key, since with another certificate state it
    // took the tls_intercepted branch.
    t += o.result == Unchanged ? "the request arrived unchanged" : "the request was rewritten inside TLS";
    t += o.tls->certificate == CertificateCheck::Unverified
             ? "; the certificate was not checked (no pin, no host name).\n"
             : ", and the certificate is the server's.\n";
  }
  if (o.result == Changed)
    for (const auto& hunk : o.rewrites.hunks)
      for (const auto& c : hunk.changes) t += "  - " + std::string(role_name(c.role)) + ": " + meaning(c) + "\n";
  for (const std::string& a : tls_advice(r)) t += "  What to do: " + a + "\n";
  return t;
}

}  // namespace kelvaro
