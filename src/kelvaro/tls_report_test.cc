#include "tls_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "advice.h"
#include "json_report.h"

namespace kelvaro {
namespace {

using nlohmann::json;

const std::string PRESENTED = "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=";
const std::string PINNED = "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// UDP rewritten, TCP clean, and the TLS test as given; `problem` is why a
// host name's chain went unverified (empty: a bare address).
RunReport with_tls(ProbeResult tls_result, std::optional<CertificateCheck> check, const std::string& problem = "") {
  RunReport r;
  r.settings.interactive = false;
  r.settings.test_udp = r.settings.test_tcp = true;
  r.settings.server_ip = "198.18.100.2";
  r.options.tls_port = "5061";
  r.main[Transport::Udp].transport = Transport::Udp;
  r.main[Transport::Udp].result = Changed;
  r.main[Transport::Tcp].transport = Transport::Tcp;
  r.main[Transport::Tcp].result = Unchanged;
  TestOutcome t;
  t.transport = Transport::Tls;
  t.server_port = "5061";
  t.result = tls_result;
  if (check) {
    TlsFacts f;
    f.certificate = *check;
    if (*check == CertificateCheck::Mismatch) f.problem = "the server's key does not match the pin";
    if (*check == CertificateCheck::Unverified) f.problem = problem;
    if (*check == CertificateCheck::Mismatch || *check == CertificateCheck::Pinned) r.options.tls_pin = PINNED;
    f.spki_sha256 = PRESENTED;
    f.subject = "CN=mirror.test";
    f.issuer = "CN=Middlebox CA";
    f.version = "TLSv1.3";
    f.cipher = "TLS_AES_256_GCM_SHA384";
    t.tls = f;
  }
  r.tls = t;
  return r;
}

bool has(const std::vector<std::string>& all, const std::string& part) {
  for (const auto& a : all)
    if (a.find(part) != std::string::npos) return true;
  return false;
}

TEST(TlsReport, AdviceFollowsWhatTheCertificateShows) {
  using I = Interception;
  struct Case {
    ProbeResult result;
    std::optional<CertificateCheck> check;
    const char* problem;  // why an unverified host name's chain was not trusted
    std::optional<I> interception;
    const char* expected;  // a part of the TLS advice, or "" for none
  } cases[] = {
      {Unchanged, CertificateCheck::Pinned, "", I::None, "use SIP over TLS on port 5061"},
      {Unchanged, CertificateCheck::Verified, "", I::None, "use SIP over TLS on port 5061"},
      {Unchanged, CertificateCheck::Unverified, "", I::NotChecked, "the server's certificate was not checked"},
      // A self-signed daemon reached by name: not checked, and how to pin it.
      {Unchanged, CertificateCheck::Unverified, "self-signed certificate", I::NotChecked,
       "could not be checked (self-signed certificate): if sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo= is "
       "the daemon's key, run again with --tls-pin sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo="},
      // A key that fails the pin: the pin first, interception the other reading.
      {Unchanged, CertificateCheck::Mismatch, "", I::Possible,
       "Check --tls-pin: the server presented sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=."},
      // Rewritten inside TLS: something read it, whatever the certificate said.
      {Changed, CertificateCheck::Mismatch, "", I::Certain, "and rewrites it"},
      {Changed, CertificateCheck::Unverified, "self-signed certificate", I::Certain, "and rewrites it"},
      {Changed, CertificateCheck::Unverified, "", I::Certain, "and rewrites it"},
      {Changed, CertificateCheck::Verified, "", I::Certain, "and rewrites it"},
      {Changed, CertificateCheck::Pinned, "", I::None, ""},
      {Failed, std::nullopt, "", std::nullopt, ""},
      {Failed, CertificateCheck::Mismatch, "", I::Possible, ""},  // handshake done, nothing mirrored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + (c.check ? certificate_check_name(*c.check) : "none") + " " +
                 c.problem);
    RunReport r = with_tls(c.result, c.check, c.problem);
    EXPECT_EQ(tls_interception(*r.tls), c.interception);
    EXPECT_EQ(tls_intercepted(*r.tls), c.interception == I::Certain);
    auto a = tls_advice(r);
    if (*c.expected) {
      EXPECT_TRUE(has(a, c.expected));
      EXPECT_TRUE(has(advice(r), c.expected)) << "in the run's advice too";
    } else {
      EXPECT_TRUE(a.empty());
    }
    EXPECT_FALSE(c.interception != I::None && has(a, "use SIP over TLS"));
  }
  // Nothing rewritten elsewhere: no reason to name TLS as a way round.
  RunReport clean = with_tls(Unchanged, CertificateCheck::Pinned);
  clean.main[Transport::Udp].result = Unchanged;
  EXPECT_TRUE(tls_advice(clean).empty());
}

TEST(TlsReport, InterceptionNamedPlainlyInText) {
  RunReport r = with_tls(Changed, CertificateCheck::Mismatch);
  EXPECT_NE(tls_text(r).find("Certificate: MISMATCH (the server's key does not match the pin)"), std::string::npos);
  EXPECT_NE(tls_text(r).find("a SIP ALG rewrites the request inside TLS interception"), std::string::npos);
  std::string explain = explain_text(r);
  EXPECT_NE(explain.find("TLS: the certificate that arrived is not the server's"), std::string::npos) << explain;
  EXPECT_NE(explain.find("a SIP ALG inside TLS interception"), std::string::npos) << explain;
}

// A chain this system does not trust, no pin: the same for a self-signed
// daemon as for a middlebox, so no word of interception; the way to check
// is the presented key's pin.
TEST(TlsReport, UntrustedChainWithoutAPinIsNotCalledInterception) {
  for (ProbeResult udp : {Changed, Unchanged}) {
    RunReport r = with_tls(Unchanged, CertificateCheck::Unverified, "self-signed certificate");
    r.main[Transport::Udp].result = udp;
    const std::string text = tls_text(r), explain = explain_text(r);
    EXPECT_NE(text.find("- Certificate: unverified (could not be checked: self-signed certificate)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- To check it: if " + PRESENTED + " is the daemon's key, run again with --tls-pin " +
                        PRESENTED + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(explain.find("the server's certificate could not be checked (self-signed certificate)"),
              std::string::npos)
        << explain;
    EXPECT_NE(explain.find("--tls-pin " + PRESENTED), std::string::npos) << explain;
    for (const std::string& all : {text, explain}) {
      EXPECT_EQ(all.find("ntercept"), std::string::npos) << all;
      EXPECT_EQ(all.find("will not help"), std::string::npos) << all;
    }
    json t = json::parse(json_report(r))["tls"];
    EXPECT_EQ(t["certificate"], "unverified");
    EXPECT_EQ(t["certificate_problem"], "self-signed certificate");
    EXPECT_EQ(t["intercepted"], false);
    EXPECT_EQ(t["interception"], "not_checked");
  }
}

// A key that fails the pin while the mirror arrives unchanged: the pin may be
// wrong or outdated, or TLS is intercepted; both are said, the pin first.
TEST(TlsReport, WrongPinIsNamedBesideInterception) {
  RunReport r = with_tls(Unchanged, CertificateCheck::Mismatch);
  const std::string text = tls_text(r), explain = explain_text(r);
  const std::string doubt = "the pin may be wrong or outdated (--tls-pin " + PINNED +
                            ": mistyped, or the daemon has a new key; it presented " + PRESENTED +
                            "), or something on the way ends TLS and reads SIP inside (TLS interception)";
  EXPECT_NE(text.find("- Certificate: MISMATCH (the server's key does not match the pin)\n"), std::string::npos);
  EXPECT_NE(text.find("- Pin: the key does not match: " + doubt + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Intercepted"), std::string::npos) << text;
  EXPECT_NE(
      explain.find("TLS: the server's key does not match the pin, yet the request was mirrored (unchanged): " + doubt),
      std::string::npos)
      << explain;
  EXPECT_EQ(explain.find("certainly"), std::string::npos) << explain;
  json t = json::parse(json_report(r))["tls"];
  EXPECT_EQ(t["certificate"], "mismatch");
  EXPECT_EQ(t["intercepted"], false);
  EXPECT_EQ(t["interception"], "possible");
  EXPECT_EQ(t["spki_sha256"], PRESENTED);

  // Rewritten inside TLS as well: interception is certain, and said so.
  r = with_tls(Changed, CertificateCheck::Mismatch);
  EXPECT_NE(explain_text(r).find("certainly ends TLS"), std::string::npos) << explain_text(r);
  EXPECT_EQ(json::parse(json_report(r))["tls"]["interception"], "certain");
  EXPECT_EQ(json::parse(json_report(r))["tls"]["intercepted"], true);
}

TEST(TlsReport, JsonHasTheTcpKeysAndTheCertificate) {
  RunReport r = with_tls(Unchanged, CertificateCheck::Pinned);
  json j = json::parse(json_report(r));
  for (const auto& [key, value] : j["tcp"].items()) EXPECT_TRUE(j["tls"].contains(key)) << key;
  const json& t = j["tls"];
  EXPECT_EQ(t["certificate"], "pinned");
  EXPECT_EQ(t["spki_sha256"], "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=");
  EXPECT_EQ(t["subject"], "CN=mirror.test");
  EXPECT_EQ(t["issuer"], "CN=Middlebox CA");
  EXPECT_EQ(t["tls_version"], "TLSv1.3");
  EXPECT_EQ(t["cipher"], "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(t["intercepted"], false);
  EXPECT_EQ(t["interception"], "none");
  EXPECT_EQ(t["server_port"], 5061);

  // A failed handshake leaves the certificate's keys null, and without
  // --tls the key is absent: the object is as it always was.
  r = with_tls(Failed, std::nullopt);
  EXPECT_TRUE(json::parse(json_report(r))["tls"]["certificate"].is_null());
  EXPECT_TRUE(json::parse(json_report(r))["tls"]["interception"].is_null());
  r.options.tls_port.reset();
  r.tls.reset();
  EXPECT_FALSE(json::parse(json_report(r)).contains("tls"));
}

}  // namespace
}  // namespace kelvaro
