#include "tls_report.h"

namespace kelvaro {
namespace {

bool checked(const TestOutcome& o) {
  return o.tls && (o.tls->certificate == CertificateCheck::Verified || o.tls->certificate == CertificateCheck::Pinned);
}

std::string certificate_text(const TlsFacts& f) {
  switch (f.certificate) {
    case CertificateCheck::Verified:
      return "verified (the system trusts it for this host name)";
    case CertificateCheck::Pinned:
      return "pinned (the key matches --tls-pin)";
    case CertificateCheck::Unverified:
      return "unverified (a bare address and no --tls-pin)";
    case CertificateCheck::Mismatch:
      return "MISMATCH (" + f.problem + ")";
  }
  return "";
}

}  // namespace

bool tls_intercepted(const TestOutcome& o) {
  return o.tls && o.tls->certificate == CertificateCheck::Mismatch && (o.result == UNCHANGED || o.result == CHANGED);
}

std::vector<std::string> tls_advice(const RunReport& r) {
  std::vector<std::string> out;
  if (!r.tls) return out;
  const TestOutcome& o = *r.tls;
  if (tls_intercepted(o)) {
    out.push_back(
        "TLS will not help behind this firewall: something on the way presents its own certificate and reads SIP "
        "inside TLS" +
        std::string(o.result == CHANGED ? ", and rewrites it." : "."));
    return out;
  }
  const bool alg = r.main[Transport::Udp].result == CHANGED || r.main[Transport::Tcp].result == CHANGED;
  if (alg && o.result == UNCHANGED && checked(o))
    out.push_back("If you cannot switch the ALG off, use SIP over TLS on port " + o.server_port +
                  ": it came through unchanged, from the server it claims to be.");
  else if (alg && o.result == UNCHANGED)
    out.push_back("SIP over TLS on port " + o.server_port +
                  " came through unchanged, but the server's certificate was not checked: run again with "
                  "--tls-pin or the server's host name to know that TLS is a way round.");
  return out;
}

std::string tls_text(const RunReport& r) {
  if (!r.tls) return "";
  const TestOutcome& o = *r.tls;
  std::string t = "\n\nSIP over TLS, port " + o.server_port + ":\n";
  t += "- SIP TLS ALG: " + std::string(summary_text(o.result));
  if (o.error) t += " (" + *o.error + ")";
  t += "\n";
  if (o.tls) {
    t += "- Certificate: " + certificate_text(*o.tls) + "\n";
    t += "- Key: " + o.tls->spki_sha256 + "\n";
    t += "- " + o.tls->version + ", " + o.tls->cipher + "\n";
    if (tls_intercepted(o))
      t += o.result == CHANGED ? "- Intercepted: a SIP ALG rewrites the request inside TLS interception\n"
                               : "- Intercepted: something on the way ended TLS and read the request\n";
  }
  return t;
}

std::string tls_explain(const RunReport& r) {
  if (!r.tls) return "";
  const TestOutcome& o = *r.tls;
  std::string t = "\nTLS: ";
  if (o.result == NOT_SELECTED || o.result == FAILED) {
    t += "the test failed" + (o.error ? ": " + *o.error : std::string()) + ".\n";
  } else if (tls_intercepted(o)) {
    t += "the certificate that arrived is not the server's (" + o.tls->problem +
         "), yet the request was mirrored: a firewall or proxy on the way ends TLS, reads what is inside and "
         "encrypts it again towards the server.";
    if (!r.options.tls_pin)
      t += " (Unless the daemon's own certificate is one this system does not trust: then pin its key with "
           "--tls-pin to tell.)";
    t += o.result == CHANGED ? " It also rewrote the request: a SIP ALG inside TLS interception.\n"
                             : " It left the request unchanged this time.\n";
  } else {
    t += o.result == UNCHANGED ? "the request arrived unchanged" : "the request was rewritten inside TLS";
    t += o.tls && o.tls->certificate == CertificateCheck::Unverified
             ? "; the certificate was not checked (no pin, no host name).\n"
             : ", and the certificate is the server's.\n";
  }
  if (o.result == CHANGED)
    for (const auto& hunk : o.rewrites.hunks)
      for (const auto& c : hunk.changes) t += "  - " + std::string(role_name(c.role)) + ": " + meaning(c) + "\n";
  for (const std::string& a : tls_advice(r)) t += "  What to do: " + a + "\n";
  return t;
}

}  // namespace kelvaro
