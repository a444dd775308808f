#include "tls_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "advice.h"
#include "json_report.h"

namespace kelvaro {
namespace {

using nlohmann::json;

// UDP rewritten, TCP clean, and the TLS test as given.
RunReport with_tls(ProbeResult tls_result, std::optional<CertificateCheck> check) {
  RunReport r;
  r.settings.interactive = false;
  r.settings.test_udp = r.settings.test_tcp = true;
  r.settings.server_ip = "198.18.100.2";
  r.options.tls_port = "5061";
  r.main[Transport::Udp].transport = Transport::Udp;
  r.main[Transport::Udp].result = CHANGED;
  r.main[Transport::Tcp].transport = Transport::Tcp;
  r.main[Transport::Tcp].result = UNCHANGED;
  TestOutcome t;
  t.transport = Transport::Tls;
  t.server_port = "5061";
  t.result = tls_result;
  if (check) {
    TlsFacts f;
    f.certificate = *check;
    if (*check == CertificateCheck::Mismatch) f.problem = "the server's key does not match the pin";
    f.spki_sha256 = "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=";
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
  struct Case {
    ProbeResult result;
    std::optional<CertificateCheck> check;
    bool intercepted;
    const char* expected;  // a part of the TLS advice, or "" for none
  } cases[] = {
      {UNCHANGED, CertificateCheck::Pinned, false, "use SIP over TLS on port 5061"},
      {UNCHANGED, CertificateCheck::Verified, false, "use SIP over TLS on port 5061"},
      {UNCHANGED, CertificateCheck::Unverified, false, "the server's certificate was not checked"},
      {UNCHANGED, CertificateCheck::Mismatch, true, "TLS will not help behind this firewall"},
      {CHANGED, CertificateCheck::Mismatch, true, "and rewrites it"},
      {CHANGED, CertificateCheck::Pinned, false, ""},
      {FAILED, std::nullopt, false, ""},
      {FAILED, CertificateCheck::Mismatch, false, ""},  // handshake done, nothing mirrored: no proof of a reader
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + (c.check ? certificate_check_name(*c.check) : "none"));
    RunReport r = with_tls(c.result, c.check);
    EXPECT_EQ(tls_intercepted(*r.tls), c.intercepted);
    auto a = tls_advice(r);
    if (*c.expected) {
      EXPECT_TRUE(has(a, c.expected));
      EXPECT_TRUE(has(advice(r), c.expected)) << "in the run's advice too";
    } else {
      EXPECT_TRUE(a.empty());
    }
    EXPECT_FALSE(c.intercepted && has(a, "use SIP over TLS"));
  }
  // Nothing rewritten elsewhere: no reason to name TLS as a way round.
  RunReport clean = with_tls(UNCHANGED, CertificateCheck::Pinned);
  clean.main[Transport::Udp].result = UNCHANGED;
  EXPECT_TRUE(tls_advice(clean).empty());
}

TEST(TlsReport, InterceptionNamedPlainlyInText) {
  RunReport r = with_tls(CHANGED, CertificateCheck::Mismatch);
  EXPECT_NE(tls_text(r).find("Certificate: MISMATCH (the server's key does not match the pin)"), std::string::npos);
  EXPECT_NE(tls_text(r).find("a SIP ALG rewrites the request inside TLS interception"), std::string::npos);
  std::string explain = explain_text(r);
  EXPECT_NE(explain.find("TLS: the certificate that arrived is not the server's"), std::string::npos) << explain;
  EXPECT_NE(explain.find("a SIP ALG inside TLS interception"), std::string::npos) << explain;
}

TEST(TlsReport, JsonHasTheTcpKeysAndTheCertificate) {
  RunReport r = with_tls(UNCHANGED, CertificateCheck::Pinned);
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
  EXPECT_EQ(t["server_port"], "5061");

  // A failed handshake leaves the certificate's keys null, and without
  // --tls the key is absent: the object is as it always was.
  r = with_tls(FAILED, std::nullopt);
  EXPECT_TRUE(json::parse(json_report(r))["tls"]["certificate"].is_null());
  r.options.tls_port.reset();
  r.tls.reset();
  EXPECT_FALSE(json::parse(json_report(r)).contains("tls"));
}

}  // namespace
}  // namespace kelvaro
