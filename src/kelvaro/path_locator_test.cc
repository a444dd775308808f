/*
 * Tests the search for the place on the path where a SIP request gets rewritten, from single
 * quotes up to the finished texts and JSON. The lower steps come first: judging one quote, drawing
 * a verdict from a list of judgements, and naming the box. The trace loop then runs against a
 * scripted channel that answers per TTL. The report tests skip the trace: they fill in hops by
 * hand, let conclude() judge them, and compare the wording and the JSON keys literally, so a
 * change of phrase in the output has to be made here too.
 */
#include "path_locator.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "net_address/net_address.h"
#include "path_json.h"
#include "path_report.h"
#include "report.h"

namespace kelvaro {
namespace {

using J = HopJudgement;
using nlohmann::json;

const std::string SENT = "INVITE sip:d@198.18.100.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.201.0.2:5060;rport\r\n";
const std::string REWRITTEN = "INVITE sip:d@198.18.100.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 100.64.0.2:5060;rport\r\n";

TEST(JudgeQuoteTest, QuoteAgainstWhatWasSent) {
  // d is 59 here. A quote of 59 bytes matches but stops short of the difference, so it proves
  // nothing; with 60 bytes the same match proves the request was still unchanged at that hop.
  const size_t d = first_difference(SENT, REWRITTEN);
  struct Case {
    std::string quote;
    J expected;
  } cases[] = {
      {"", J::TooShort},                      // the 28-byte quote: headers only
      {SENT.substr(0, d), J::TooShort},       // ends just before the rewritten address
      {SENT.substr(0, d + 1), J::Unchanged},  // covers its first byte
      {SENT, J::Unchanged},
      {REWRITTEN.substr(0, d + 1), J::Rewritten},
      {REWRITTEN, J::Rewritten},
      {SENT.substr(0, d) + "1", J::Rewritten},  // one byte off at the first rewritten one
      // Bytes quoted past what was sent are the router's, not a rewrite:
      {SENT + "more", J::Unchanged},
      {SENT + std::string(128 - SENT.size(), '\0') + "\x20\x00\x00\x00extension", J::Unchanged},  // RFC 4884
      {REWRITTEN + std::string(40, '\0'), J::Rewritten},  // padded, and rewritten within what was sent
  };
  // The quote itself is the failure message, because the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(judge_quote(SENT, d, c.quote), c.expected) << c.quote;
  // A rewrite that only appended bytes cannot be told from padding.
  EXPECT_EQ(judge_quote(SENT, SENT.size(), SENT + "appended"), J::TooShort);
}

// The verdict needs the last unchanged hop and the first rewritten one to be neighbours. In
// {Unchanged, Silent, Unchanged, Rewritten} hops 3 and 4 are, so the silent hop 2 does not matter;
// in {Unchanged, Silent, Rewritten} the rewrite may be on either side of hop 2, and the result is
// a reason instead. An empty list counts as all silent, hence IcmpFiltered.
TEST(LocateVerdictTest, FirstRewrittenHopBehindTheLastUnchanged) {
  struct Case {
    std::vector<J> hops;
    std::optional<int> after;
    NotLocated reason;
  } cases[] = {
      {{J::Unchanged, J::Rewritten, J::Rewritten}, 1, NotLocated::None},  // home router
      {{J::Unchanged, J::Unchanged, J::Rewritten}, 2, NotLocated::None},  // provider
      {{J::Rewritten}, 0, NotLocated::None},                              // this computer
      {{J::Unchanged, J::TooShort, J::Rewritten}, std::nullopt, NotLocated::QuotesTooShort},
      {{J::TooShort, J::Rewritten}, std::nullopt, NotLocated::QuotesTooShort},
      {{J::Silent, J::Silent, J::Rewritten}, std::nullopt, NotLocated::IcmpFiltered},
      {{J::Unchanged, J::Silent, J::Rewritten}, std::nullopt, NotLocated::HopsSilent},
      {{J::Unchanged, J::Silent, J::Unchanged, J::Rewritten}, 3, NotLocated::None},  // a silent hop early on
      {{J::Unchanged, J::Unchanged}, std::nullopt, NotLocated::NotReached},
      {{J::Unchanged, J::TooShort}, std::nullopt, NotLocated::QuotesTooShort},
      {{}, std::nullopt, NotLocated::IcmpFiltered},
      {{J::Unchanged, J::Rewritten, J::Unchanged, J::Rewritten}, 1, NotLocated::None},  // the first one counts
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Verdict v = locate_verdict(cases[i].hops);
    EXPECT_EQ(v.after_hop, cases[i].after) << "case " << i;
    EXPECT_EQ(v.reason, cases[i].reason) << "case " << i;
  }
}

// The hop number is looked at before the address: hop 1 is the user's router even with a public
// address, and only from hop 2 on does a private or shared address mean the provider.
TEST(BoxTest, NamedByHopAndAddress) {
  EXPECT_EQ(box_for(0, ""), Box::ThisComputer);
  EXPECT_EQ(box_for(1, "192.168.1.1"), Box::YourRouter);
  EXPECT_EQ(box_for(1, "203.0.113.1"), Box::YourRouter);
  EXPECT_EQ(box_for(2, "100.64.0.1"), Box::Provider);
  EXPECT_EQ(box_for(3, "10.0.0.1"), Box::Provider);
  EXPECT_EQ(box_for(2, "203.0.113.1"), Box::OnTheWay);
  for (const char* a : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "100.64.0.0", "100.127.255.255",
                        "fd00:76::2", "fc00::1", "FDFF:ffff::1", "fe80::1", "febf:ffff::1"})
    EXPECT_TRUE(sondar::is_private_or_shared(a)) << a;
  for (const char* a :
       {"172.32.0.1", "100.63.255.255", "100.128.0.0", "198.18.100.1", "8.8.8.8", "", "10.1.2", "300.1.1.1",
        "2001:db8:76::1", "fbff:ffff::1", "fe00::1", "fec0::1", "::1", "::ffff:8.8.8.8", "fd00::zz"})
    EXPECT_FALSE(sondar::is_private_or_shared(a)) << a;
}

// A path scripted per TTL: each try pops the next answer (nullopt: silence).
class FakeChannel : public HopChannel {
 public:
  // Answers per TTL, one entry used up per try. A TTL without a script, or with its entries used
  // up, stays silent.
  std::map<int, std::deque<std::optional<HopReply>>> script;
  // The TTLs in the order they were sent, which shows the passes and which hops were asked again.
  std::vector<int> sent;
  // Replies that have arrived but have not been read by wait().
  std::deque<HopReply> pending;

  void send(int ttl) override {
    sent.push_back(ttl);
    // operator[] creates an empty queue for a TTL that was not scripted, so the next line treats
    // it as silence.
    auto& answers = script[ttl];
    if (answers.empty()) return;
    // A nullopt entry queues nothing but is still popped, so it uses up exactly one try.
    if (answers.front()) pending.push_back(*answers.front());
    answers.pop_front();
  }
  // Nothing to discard: a send queues one reply at most, and trace_path reads it before it sends
  // again.
  void drain() override {}
  // trace_path asks neither this nor gateway(); locate_rewrite does. The on-link case is tested
  // through the argument of conclude() instead.
  bool server_on_link() const override { return false; }
  std::optional<std::string> gateway() const override { return std::nullopt; }
  // The deadline is ignored and an empty queue returns at once, so silent hops cost no real time
  // and the tests do not run into the trace's time budget.
  std::optional<HopReply> wait(std::chrono::steady_clock::time_point) override {
    if (pending.empty()) return std::nullopt;
    HopReply r = pending.front();
    pending.pop_front();
    return r;
  }
};

// A router's answer when the TTL ran out. By default it quotes the request as sent, which makes
// the hop Unchanged; pass REWRITTEN for a hop behind the rewrite, or "" for a quote too short to
// judge.
HopReply exceeded(const std::string& address, const std::string& quote = SENT) {
  return {HopReply::TimeExceeded, address, quote};
}
// The quote can stay empty because conclude() counts a Reached hop as Rewritten without reading
// it.
HopReply daemon() { return {HopReply::Reached, "198.18.100.2", ""}; }

// The first pass sends 1, 2, 3, and the daemon's answer at 3 fixes the end of the path. Hops 1 and
// 3 have replies by then, so passes two and three send TTL 2 only, and its third try succeeds.
TEST(TracePathTest, StopsAtTheDaemonAndRetriesOnlySilentHops) {
  FakeChannel c;
  c.script[1] = {exceeded("10.201.0.1")};
  c.script[2] = {std::nullopt, std::nullopt, exceeded("100.64.0.1", REWRITTEN)};
  c.script[3] = {daemon()};
  auto hops = trace_path(c, {});
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(c.sent, (std::vector<int>{1, 2, 3, 2, 2}));
  EXPECT_EQ(hops[1].tries, 3);
  ASSERT_TRUE(hops[1].reply);
  EXPECT_EQ(hops[1].reply->quote, REWRITTEN);
  EXPECT_EQ(hops[2].reply->kind, HopReply::Reached);
}

// With the default limits, a path without any answer costs 16 hops times 3 tries, 48 sends, and
// leaves 16 silent entries.
TEST(TracePathTest, BoundedByHopsAndTriesWhenNothingAnswers) {
  FakeChannel c;
  auto hops = trace_path(c, {});
  EXPECT_EQ(hops.size(), 16u);
  EXPECT_EQ(c.sent.size(), 16u * 3u);
  for (const auto& h : hops) EXPECT_FALSE(h.reply);

  FakeChannel none;
  // With a budget of zero the deadline has already passed at the first check, so not even one pass
  // starts and no hop is recorded.
  TraceLimits no_time;
  no_time.budget = std::chrono::milliseconds(0);
  EXPECT_TRUE(trace_path(none, no_time).empty());
  EXPECT_TRUE(none.sent.empty());
}

TEST(TracePathTest, LateAnswerFromAnEarlierHopIsNotTakenForTheNext) {
  FakeChannel c;
  c.script[1] = {exceeded("10.201.0.1")};
  // Hop 1's router answers once more while hop 2 is being waited for.
  c.script[2] = {exceeded("10.201.0.1"), exceeded("100.64.0.1")};
  c.script[3] = {daemon()};
  auto hops = trace_path(c, {});
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[1].reply->address, "100.64.0.1");
  EXPECT_EQ(hops[1].tries, 2);
}

// Any kept reply other than TimeExceeded marks the end of the path, so TTL 3 is never sent. Both
// hops have answered, which leaves nothing for the later passes.
TEST(TracePathTest, UnreachableEndsTheTrace) {
  FakeChannel c;
  c.script[1] = {exceeded("10.201.0.1")};
  c.script[2] = {HopReply{HopReply::Unreachable, "100.64.0.1", SENT}};
  EXPECT_EQ(trace_path(c, {}).size(), 2u);
  EXPECT_EQ(c.sent, (std::vector<int>{1, 2}));
}

// Path-MTU signalling from a router with a small link: no answer for the
// try, the trace goes on, and the hop is asked again.
TEST(TracePathTest, FragmentationNeededDoesNotEndTheTrace) {
  FakeChannel c;
  c.script[1] = {exceeded("10.201.0.1")};
  c.script[2] = {HopReply{HopReply::TooBig, "10.201.0.1", SENT}, exceeded("100.64.0.1")};
  c.script[3] = {daemon()};
  auto hops = trace_path(c, {});
  ASSERT_EQ(hops.size(), 3u);
  // TooBig leaves hop 2 without a reply, the first pass carries on to the daemon at hop 3, and the
  // second pass sends TTL 2 alone.
  EXPECT_EQ(c.sent, (std::vector<int>{1, 2, 3, 2}));
  ASSERT_TRUE(hops[1].reply);
  EXPECT_EQ(hops[1].reply->kind, HopReply::TimeExceeded);
  EXPECT_EQ(hops[1].reply->address, "100.64.0.1");
  EXPECT_EQ(hops[2].reply->kind, HopReply::Reached);
}

// Without a changed UDP result locate_rewrite returns before it opens a channel, so two result
// values are enough of a RunReport. The expected reasons presume a platform where can_trace_hops()
// is true, as that check comes first and gives Unavailable.
TEST(LocateRewriteTest, TracesOnlyARewrittenUdpRequest) {
  struct Case {
    ProbeResult udp, tcp;
    std::optional<Transport> transport;
    NotLocated reason;
  } cases[] = {
      {Unchanged, Unchanged, std::nullopt, NotLocated::NotRewritten},
      {NotSelected, Failed, std::nullopt, NotLocated::NotRewritten},
      {Unchanged, Changed, Transport::Tcp, NotLocated::TcpNotTraced},
      {Failed, Changed, Transport::Tcp, NotLocated::TcpNotTraced},
  };
  for (const auto& c : cases) {
    RunReport r;
    r.main[Transport::Udp].result = c.udp;
    r.main[Transport::Tcp].result = c.tcp;
    PathReport p = locate_rewrite(r);
    EXPECT_EQ(p.transport, c.transport);
    EXPECT_EQ(p.verdict.reason, c.reason);
    EXPECT_TRUE(p.hops.empty());
  }
}

// Builds a report the way locate_rewrite does after a trace. `judged` is what conclude() is
// expected to make of the hops, not an input to it. `gateway` goes into default_gateway; the
// route's own gateway stays unset.
PathReport report_of(std::vector<HopObservation> hops, std::vector<J> judged, bool on_link = false,
                     std::optional<std::string> gateway = std::nullopt) {
  PathReport p;
  p.transport = Transport::Udp;
  p.default_gateway = gateway;
  p.hops = std::move(hops);
  p.needed_bytes = first_difference(SENT, REWRITTEN) + 1;
  conclude(p, SENT, on_link);
  EXPECT_EQ(p.judgements, judged);
  return p;
}

// The same single hop is read in two ways. Off our link, a request with TTL 1 cannot have reached
// the daemon, so the router gets the blame, under the gateway's address and not the one that
// answered. On our link the answer is genuine, and only this computer is left in front of it.
TEST(ConcludeTest, TheDaemonAtTtlOneIsAProxyInTheRouterUnlessOnOurLink) {
  PathReport proxy = report_of({{1, daemon(), 1}}, {J::Rewritten}, false, "10.201.0.1");
  EXPECT_TRUE(proxy.proxy);
  EXPECT_EQ(proxy.box, Box::YourRouter);
  EXPECT_EQ(verdict_text(proxy), "rewritten at hop 1, where a SIP proxy answered in the daemon's place");
  EXPECT_EQ(path_advice(proxy), "Switch the SIP ALG off in your router at 10.201.0.1.");
  auto j = path_json(proxy);
  EXPECT_EQ(j["located"], true);
  EXPECT_EQ(j["proxy"], true);
  // The verdict holds hop 0 here, but the JSON gives null: with a proxy the rewrite is at hop 1,
  // not between two hops.
  EXPECT_EQ(j["rewritten_after_hop"], nullptr);

  PathReport local = report_of({{1, daemon(), 1}}, {J::Rewritten}, true);
  EXPECT_FALSE(local.proxy);
  EXPECT_EQ(local.box, Box::ThisComputer);
  EXPECT_EQ(verdict_text(local), "rewritten between this computer and hop 1 (198.18.100.2)");
}

TEST(PathReportTest, LocatedAtTheProvider) {
  PathReport p = report_of({{1, exceeded("10.201.0.1"), 1}, {2, exceeded("100.64.0.1"), 1}, {3, daemon(), 1}},
                           {J::Unchanged, J::Unchanged, J::Rewritten});
  EXPECT_EQ(p.proxy, false);
  EXPECT_EQ(path_text(p),
            "\n\nWhere the request is rewritten (UDP):\n"
            "- hop 1: 10.201.0.1, quoted 80 bytes, unchanged\n"
            "- hop 2: 100.64.0.1, quoted 80 bytes, unchanged\n"
            "- hop 3: 198.18.100.2, the daemon answered, rewritten\n"
            "Rewritten between hop 2 (100.64.0.1) and hop 3 (198.18.100.2).\n");
  EXPECT_EQ(path_sentence(p),
            "The request is rewritten beyond your router, in your provider's equipment (hop 2, 100.64.0.1).");
  EXPECT_NE(path_advice(p).find("Ask your provider"), std::string::npos);
  auto j = path_json(p);
  EXPECT_EQ(j["located"], true);
  EXPECT_EQ(j["rewritten_after_hop"], 2);
  EXPECT_EQ(j["box"], "provider");
  EXPECT_EQ(j["reason"], nullptr);
  EXPECT_EQ(j["hops"][2]["answer"], "daemon");
  // The daemon's answer is no ICMP quote, so it has no length to report.
  EXPECT_EQ(j["hops"][2]["quote_bytes"], nullptr);
  EXPECT_EQ(j["hops"][0]["quote_bytes"], 80);
  EXPECT_EQ(j["hops"][0]["long_enough"], true);
  EXPECT_EQ(j["hops"][0]["rewritten"], false);
}

TEST(PathReportTest, HomeRouterAndDefaultGateway) {
  PathReport p = report_of({{1, exceeded("10.201.0.1"), 1}, {2, exceeded("100.64.0.1", REWRITTEN), 1}},
                           {J::Unchanged, J::Rewritten});
  // Set after conclude(), which reads the default gateway only in the proxy case; here it just
  // changes the wording of the sentence.
  p.default_gateway = "10.201.0.1";
  EXPECT_EQ(verdict_text(p), "rewritten between hop 1 (10.201.0.1) and hop 2 (100.64.0.1)");
  EXPECT_EQ(path_sentence(p), "The request is rewritten in your router (hop 1, 10.201.0.1), your default gateway.");
  EXPECT_EQ(path_advice(p), "Switch the SIP ALG off in your router at 10.201.0.1.");
}

// "Your router" is the gateway of the route the system uses to the server,
// not the main table's default; a first hop that is neither is named by its
// own address.
TEST(PathReportTest, YourRouterFollowsTheRouteUsed) {
  struct Case {
    std::optional<std::string> gateway, default_gateway;
    std::string hop1;
    std::string sentence, advice;
  } cases[] = {
      {"10.201.0.1", "10.201.0.1", "10.201.0.1",
       "The request is rewritten in your router (hop 1, 10.201.0.1), your default gateway.",
       "Switch the SIP ALG off in your router at 10.201.0.1."},
      // A more specific or policy route via another gateway than the default.
      {"10.201.0.254", "10.201.0.1", "10.201.0.254",
       "The request is rewritten in your router (hop 1, 10.201.0.254), the gateway of your route to the server.",
       "Switch the SIP ALG off in your router at 10.201.0.254."},
      {"10.201.0.1", "10.201.0.1", "10.8.0.1",
       "The request is rewritten at the first hop (hop 1, 10.8.0.1), which is not 10.201.0.1, the gateway of your "
       "route to the server: a VPN, a proxy on this network or a router that answers from another of its addresses.",
       "Switch the SIP ALG off in the box at 10.8.0.1 (the first hop on the way to the server)."},
      // The kernel could not be asked: the main table's default as before.
      {std::nullopt, "10.201.0.1", "10.201.0.1",
       "The request is rewritten in your router (hop 1, 10.201.0.1), your default gateway.",
       "Switch the SIP ALG off in your router at 10.201.0.1."},
      {std::nullopt, std::nullopt, "10.201.0.1", "The request is rewritten in your router (hop 1, 10.201.0.1).",
       "Switch the SIP ALG off in your router at 10.201.0.1."},
  };
  // The hops are the same in each case but for the first address, so the box is always YourRouter
  // and only the two gateways decide the wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    PathReport p;
    p.transport = Transport::Udp;
    p.gateway = c.gateway;
    p.default_gateway = c.default_gateway;
    p.hops = {{1, exceeded(c.hop1), 1}, {2, exceeded("100.64.0.1", REWRITTEN), 1}};
    p.needed_bytes = first_difference(SENT, REWRITTEN) + 1;
    conclude(p, SENT, false);
    EXPECT_EQ(p.box, Box::YourRouter);
    EXPECT_EQ(path_sentence(p), c.sentence);
    EXPECT_EQ(path_advice(p), c.advice);
    // The JSON key holds the gateway of the route only. It is null when that is unknown, even if
    // the default gateway is set.
    EXPECT_EQ(path_json(p)["gateway"], c.gateway ? json(*c.gateway) : json(nullptr));
  }
  // A SIP proxy in the router answers for the daemon at TTL 1: the router is
  // the route's gateway.
  PathReport proxy;
  proxy.transport = Transport::Udp;
  proxy.gateway = "10.201.0.254";
  proxy.default_gateway = "10.201.0.1";
  proxy.hops = {{1, daemon(), 1}};
  proxy.needed_bytes = first_difference(SENT, REWRITTEN) + 1;
  conclude(proxy, SENT, false);
  EXPECT_TRUE(proxy.proxy);
  EXPECT_EQ(path_advice(proxy), "Switch the SIP ALG off in your router at 10.201.0.254.");
}

// Hop 2 quotes nothing, so the rewrite may lie before or behind it. No box is named then, and the
// advice is empty.
TEST(PathReportTest, NotLocatedSaysWhy) {
  PathReport p = report_of({{1, exceeded("10.201.0.1"), 1}, {2, exceeded("100.64.0.1", ""), 1}, {3, daemon(), 1}},
                           {J::Unchanged, J::TooShort, J::Rewritten});
  EXPECT_NE(path_text(p).find("- hop 2: 100.64.0.1, quoted 0 bytes, too short to judge\n"), std::string::npos);
  // rfind with position 0 matches at the start only, so this checks the beginning of the text and
  // leaves the rest free.
  EXPECT_EQ(verdict_text(p).rfind("not located: quotes too short", 0), 0u);
  EXPECT_EQ(path_advice(p), "");
  auto j = path_json(p);
  EXPECT_EQ(j["reason"], "quotes_too_short");
  EXPECT_EQ(j["hops"][1]["long_enough"], false);
  // Null, not false: a quote that is too short says nothing about a rewrite.
  EXPECT_EQ(j["hops"][1]["rewritten"], nullptr);

  // The only hop in front of the daemon is silent, which gives icmp_filtered rather than
  // hops_silent.
  PathReport silent = report_of({{1, std::nullopt, 3}, {2, daemon(), 1}}, {J::Silent, J::Rewritten});
  EXPECT_NE(path_text(silent).find("- hop 1: no answer (3 tries)\n"), std::string::npos);
  EXPECT_EQ(path_json(silent)["reason"], "icmp_filtered");
}

}  // namespace
}  // namespace kelvaro
