/*
 * Builds run results by hand, without a network, and checks the two forms in which they reach the
 * user: the JSON object and the plain text advice. The tests share one starting report, a UDP
 * request rewritten on port 5060 but not on 5062 with TCP unchanged, and alter a few fields to
 * reach another situation. JSON is parsed back first, so key order and spacing do not matter.
 */
#include "json_report.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "advice.h"

namespace kelvaro {
namespace {

using nlohmann::json;

// The run the tests start from: UDP is Changed on 5060, the other three results are Unchanged.
// Views are filled in directly instead of through public_view, so a test that alters one field has
// to keep the related ones consistent itself.
RunReport alg_on_standard_port_only() {
  RunReport r;
  r.settings.interactive = false;
  r.settings.test_udp = r.settings.test_tcp = true;
  r.settings.server_ip = "198.18.100.2";
  r.options.json = true;
  r.options.alt_port = "5062";
  for (Transport t : TRANSPORTS) {
    const bool udp = t == Transport::Udp;
    TestOutcome o;
    o.transport = t;
    o.server_port = "5060";
    o.result = udp ? Changed : Unchanged;
    o.local_address = "10.0.0.2";
    o.local_port = udp ? 5060 : 41000;
    o.view = {"198.18.100.1", static_cast<unsigned short>(udp ? 5060 : 41000), true, true, false};
    o.time_ms = 1.5;
    r.main[t] = o;
    // Copied before the rewrites are filled in below, so the alternate runs carry none. Local port
    // and view are shared, so both UDP runs show local port 5060 seen as public port 5060.
    TestOutcome a = o;
    a.server_port = "5062";
    a.result = Unchanged;
    r.alternate[t] = a;
  }
  r.main[Transport::Udp].rewrites = classify_rewrites(
      "INVITE sip:x@198.18.100.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKx\r\n",
      "INVITE sip:x@198.18.100.2 SIP/2.0\r\nVia: SIP/2.0/UDP 198.18.100.1:5060;rport;branch=z9hG4bKx\r\n",
      {"10.0.0.2", "198.18.100.2", "198.18.100.1", 5060});
  r.exit_status = 21;
  return r;
}

TEST(JsonReport, ParsesWithTheDocumentedKeys) {
  RunReport r = alg_on_standard_port_only();
  json j = json::parse(json_report(r));
  EXPECT_EQ(j["exit_status"], 21);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["settings"]["server_ip"], "198.18.100.2");
  EXPECT_EQ(j["schema"], 2);
  EXPECT_EQ(j["settings"]["alt_port"], 5062);  // ports are numbers since schema 2
  EXPECT_EQ(j["settings"]["server_port"], 5060);
  const json& udp = j["udp"];
  EXPECT_EQ(udp["selected"], true);
  EXPECT_EQ(udp["result"], 2);
  EXPECT_EQ(udp["result_text"], "TRUE");
  EXPECT_EQ(udp["public_address"], "198.18.100.1");
  EXPECT_EQ(udp["public_port"], 5060);
  EXPECT_EQ(udp["port_kept"], true);
  EXPECT_EQ(udp["received_rewritten"], false);
  EXPECT_EQ(udp["hunks"][0]["note"], "2c2");
  EXPECT_EQ(udp["hunks"][0]["changes"][0]["role"], "via");
  EXPECT_EQ(udp["hunks"][0]["changes"][0]["kind"], "private_to_public");
  EXPECT_EQ(udp["hunks"][0]["changes"][0]["replaced_by"], "198.18.100.1");
  EXPECT_EQ(udp["server_port"], 5060);
  EXPECT_EQ(udp["alternate"]["server_port"], 5062);
  EXPECT_EQ(udp["alternate"]["alg_scope"], "standard_port_only");
  // Both UDP runs left from local port 5060 and were seen at public port 5060, so the mapping did
  // not depend on the destination port.
  EXPECT_EQ(udp["alternate"]["mapping"], "endpoint_independent");
  EXPECT_EQ(j["tcp"]["alternate"]["mapping"], "unknown");  // TCP changes its local port every time
  bool names_port = false;
  for (const auto& a : j["advice"]) names_port |= a.get<std::string>().find("port 5062") != std::string::npos;
  EXPECT_TRUE(names_port) << j["advice"].dump();
}

TEST(JsonReport, UnknownsAreNullAndWireBytesStayPrintable) {
  RunReport r = alg_on_standard_port_only();
  r.main[Transport::Udp].view = {};
  // The bytes 0xff and 0xfe never occur in valid UTF-8 and nlohmann's parser rejects them, so a
  // successful parse shows that they did not go out raw.
  r.main[Transport::Udp].rewrites.hunks[0].received = {"Via: \xff\xfe broken"};
  r.alternate[Transport::Udp]->view.public_port = 40001;
  json j = json::parse(json_report(r));
  EXPECT_TRUE(j["udp"]["public_address"].is_null());
  EXPECT_TRUE(j["udp"]["nat"].is_null());
  EXPECT_EQ(j["udp"]["alternate"]["mapping"], "unknown");

  r = alg_on_standard_port_only();
  // From the same local port 5060 the main run is seen at 5060 and this one at 40001, so the NAT
  // chose another port for the other destination.
  r.alternate[Transport::Udp]->view.public_port = 40001;
  EXPECT_EQ(json::parse(json_report(r))["udp"]["alternate"]["mapping"], "endpoint_dependent");
  r.alternate[Transport::Udp]->local_port = 40002;  // -lp 0: each run had a port of its own
  EXPECT_EQ(json::parse(json_report(r))["udp"]["alternate"]["mapping"], "unknown");

  // A run that stopped on bad settings: main and alternate stay empty, so udp is null as a whole
  // instead of an object full of nulls.
  RunReport stopped;
  stopped.stopped = "Invalid server IP: <>";
  stopped.stopped_kind = FailureKind::InvalidSettings;
  stopped.settings.local_port = "5o60";  // typed at the prompt: no port, so no number
  stopped.exit_status = 1;
  j = json::parse(json_report(stopped));
  EXPECT_EQ(j["error"], "Invalid server IP: <>");
  EXPECT_EQ(j["failure"], json({{"kind", "invalid_settings"}, {"text", "Invalid server IP: <>"}}));
  EXPECT_TRUE(j["settings"]["local_port"].is_null());
  EXPECT_TRUE(j["udp"].is_null());
  EXPECT_EQ(j["exit_status"], 1);
}

TEST(Advice, NamesTheWayAround) {
  RunReport r = alg_on_standard_port_only();
  std::string text = explain_text(r);
  EXPECT_NE(text.find("UDP: the request was rewritten"), std::string::npos) << text;
  EXPECT_NE(text.find("use port 5062"), std::string::npos) << text;
  EXPECT_NE(text.find("use SIP over TCP"), std::string::npos) << text;
  EXPECT_NE(text.find("TCP: the request arrived unchanged"), std::string::npos) << text;
  EXPECT_NE(alternate_text(r).find("the ALG watches the standard port only"), std::string::npos);

  // Rewritten on every port: no alternate port advice.
  r.alternate[Transport::Udp]->result = Changed;
  EXPECT_EQ(explain_text(r).find("use port 5062"), std::string::npos);
  EXPECT_NE(alternate_text(r).find("the ALG watches every port"), std::string::npos);
}

// What --explain and the advice say follows what the runs found, for the
// cases where the request alone does not tell.
TEST(Advice, FollowsTheEvidence) {
  const std::string switch_off =
      "Switch the SIP ALG off in your router (it may be called SIP helper, SIP passthrough or SIP fixup).";
  const std::string use_alt =
      "If you cannot switch it off, use port 5062 for SIP: the request to it came through "
      "unchanged.";
  const std::string use_tcp = "Or use SIP over TCP: it came through unchanged.";  // TCP is clean here
  // One situation: make alters a fresh fixture, headline is a fragment to find in the explanation,
  // advice is the exact list in order, and scope is the alg_scope expected in the JSON.
  struct Case {
    const char* name;
    std::function<void(RunReport&)> make;
    std::string headline;
    std::vector<std::string> advice;
    std::string scope;
  } cases[] = {
      {"only the answer rewritten",
       [](RunReport& r) {
         TestOutcome& o = r.main[Transport::Udp];
         o.result = Unchanged;
         o.rewrites = {};
         o.view.received_rewritten = true;
         o.seen.address = "198.18.100.1";
         o.seen.via_received = "10.0.0.2";
       },
       "UDP: the request arrived unchanged, but the daemon's answer was rewritten on its way back: a SIP ALG is "
       "active.\n",
       {switch_off, use_alt, use_tcp},
       "standard_port_only"},
      {"only changes SIP allows",
       [](RunReport& r) {
         // The result stays Changed, but the differences are only the case of a header name and
         // Max-Forwards falling from 5 to 4, as it does at a forwarding proxy.
         r.main[Transport::Udp].rewrites = classify_rewrites("INVITE sip:x@h SIP/2.0\r\nMax-Forwards: 5\r\n",
                                                             "INVITE sip:x@h SIP/2.0\r\nmax-forwards: 4\r\n",
                                                             {"10.0.0.2", "h", std::nullopt, std::nullopt});
       },
       "UDP: the request arrived changed, but only in ways SIP's rules allow",
       {"These changes are harmless; if calls still fail, switch the SIP ALG off in your router (it may be called SIP "
        "helper, SIP passthrough or SIP fixup).",
        use_alt, use_tcp},
       "standard_port_only"},
      {"no answer from 5060, the alternate port clean",
       [](RunReport& r) {
         // No answer means no view and no rewrites, so both are cleared. The alternate result
         // stays Unchanged, hence the advice to use 5062; the ALG's scope is unknown without a
         // result for 5060.
         TestOutcome& o = r.main[Transport::Udp];
         o.result = Failed;
         o.error = "Timeout receiving the responses via UDP: execution expired";
         o.view = {};
         o.rewrites = {};
       },
       "UDP: the test failed: Timeout receiving the responses via UDP: execution expired.\n",
       {"Port 5060 is blocked on the way (no answer came back), but port 5062 of the same server answered: use port "
        "5062 for SIP, the request to it came through unchanged."},
       "unknown"},
      {"something else answers on 5060",
       [](RunReport& r) {
         // An answer came, but from the wrong party. With the alternate run now Changed, the
         // advice has to put switching the ALG off before moving to 5062.
         TestOutcome& o = r.main[Transport::Udp];
         o.result = Failed;
         o.error = "The server is not a Kelvaro daemon";
         o.error_kind = FailureKind::NotAMirror;
         r.alternate[Transport::Udp]->result = Changed;
       },
       "UDP: the test failed: The server is not a Kelvaro daemon.\n",
       {"Port 5060 is answered on the way by something other than the mirror daemon, but port 5062 of the same server "
        "answered, though SIP to it is rewritten too: switch the SIP ALG off in your router, then use port 5062."},
       "unknown"},
      {"no port answered",
       [](RunReport& r) {
         r.main[Transport::Udp].result = Failed;
         r.alternate[Transport::Udp]->result = Failed;
       },
       "UDP: the test failed.\n",
       {"Run the test again; if it keeps failing, check that nothing blocks SIP over UDP."},
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport r = alg_on_standard_port_only();
    c.make(r);
    EXPECT_EQ(advice_for(r, Transport::Udp), c.advice);
    const std::string text = explain_text(r);
    EXPECT_NE(text.find(c.headline), std::string::npos) << text;
    // Each advice has to stand on a line of its own, and no case may also claim that there is
    // nothing to do.
    for (const auto& a : c.advice) EXPECT_NE(text.find("  What to do: " + a + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Nothing to do for SIP over UDP"), std::string::npos) << text;
    EXPECT_EQ(json::parse(json_report(r))["udp"]["alternate"]["alg_scope"], c.scope);
  }
}

// The body grows from 5 bytes (v=0 and CR LF) to 6 (v=10 and CR LF) while Content-Length still
// says 5, so the declared and actual lengths differ.
TEST(JsonReport, StaleLengthCarriesBothNumbers) {
  RunReport r = alg_on_standard_port_only();
  const std::string sent = "INVITE sip:x@h SIP/2.0\r\nContent-Length: 5\r\n\r\nv=0\r\n";
  r.main[Transport::Udp].rewrites =
      classify_rewrites(sent, "INVITE sip:x@h SIP/2.0\r\nContent-Length: 5\r\n\r\nv=10\r\n",
                        {"10.0.0.2", "h", std::nullopt, std::nullopt});
  // Copied, because at() returns a reference into a temporary that is gone after this statement.
  // It also throws when the list is empty, where operator[] would add a null.
  const json change = json::parse(json_report(r))["udp"]["message_changes"].at(0);
  EXPECT_EQ(change["kind"], "length_stale");
  EXPECT_EQ(change["declared_length"], 5);
  EXPECT_EQ(change["actual_length"], 6);
  EXPECT_NE(explain_text(r).find("Content-Length says 5 bytes, the body has 6."), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
