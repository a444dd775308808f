#include "json_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "advice.h"

namespace kelvaro {
namespace {

using nlohmann::json;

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
    o.result = udp ? CHANGED : UNCHANGED;
    o.local_address = "10.0.0.2";
    o.local_port = udp ? 5060 : 41000;
    o.view = {"198.18.100.1", static_cast<unsigned short>(udp ? 5060 : 41000), true, true, false};
    o.time_ms = 1.5;
    r.main[t] = o;
    TestOutcome a = o;
    a.server_port = "5062";
    a.result = UNCHANGED;
    r.alternate[t] = a;
  }
  r.main[Transport::Udp].hunks = {
      {"2c2",
       {"Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKx"},
       {"Via: SIP/2.0/UDP 198.18.100.1:5060;rport;branch=z9hG4bKx"},
       {{LineRole::Via, ChangeKind::PrivateToPublic, "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKx",
         "Via: SIP/2.0/UDP 198.18.100.1:5060;rport;branch=z9hG4bKx", "198.18.100.1", false}}}};
  r.exit_status = 21;
  return r;
}

TEST(JsonReport, ParsesWithTheDocumentedKeys) {
  RunReport r = alg_on_standard_port_only();
  json j = json::parse(json_report(r));
  EXPECT_EQ(j["exit_status"], 21);
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["settings"]["server_ip"], "198.18.100.2");
  EXPECT_EQ(j["settings"]["alt_port"], "5062");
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
  EXPECT_EQ(udp["alternate"]["server_port"], "5062");
  EXPECT_EQ(udp["alternate"]["alg_scope"], "standard_port_only");
  EXPECT_EQ(udp["alternate"]["mapping"], "endpoint_independent");
  EXPECT_EQ(j["tcp"]["alternate"]["mapping"], "unknown");  // TCP changes its local port every time
  bool names_port = false;
  for (const auto& a : j["advice"]) names_port |= a.get<std::string>().find("port 5062") != std::string::npos;
  EXPECT_TRUE(names_port) << j["advice"].dump();
}

TEST(JsonReport, UnknownsAreNullAndWireBytesStayPrintable) {
  RunReport r = alg_on_standard_port_only();
  r.main[Transport::Udp].view = {};
  r.main[Transport::Udp].hunks[0].received = {"Via: \xff\xfe broken"};
  r.alternate[Transport::Udp]->view.public_port = 40001;
  json j = json::parse(json_report(r));
  EXPECT_TRUE(j["udp"]["public_address"].is_null());
  EXPECT_TRUE(j["udp"]["nat"].is_null());
  EXPECT_EQ(j["udp"]["alternate"]["mapping"], "unknown");

  r = alg_on_standard_port_only();
  r.alternate[Transport::Udp]->view.public_port = 40001;
  EXPECT_EQ(json::parse(json_report(r))["udp"]["alternate"]["mapping"], "endpoint_dependent");
  r.alternate[Transport::Udp]->local_port = 40002;  // -lp 0: each run had a port of its own
  EXPECT_EQ(json::parse(json_report(r))["udp"]["alternate"]["mapping"], "unknown");

  RunReport stopped;
  stopped.stopped = "Invalid server IP: <>";
  stopped.exit_status = 1;
  j = json::parse(json_report(stopped));
  EXPECT_EQ(j["error"], "Invalid server IP: <>");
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
  r.alternate[Transport::Udp]->result = CHANGED;
  EXPECT_EQ(explain_text(r).find("use port 5062"), std::string::npos);
  EXPECT_NE(alternate_text(r).find("the ALG watches every port"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro
