#pragma once

#include <optional>
#include <string>
#include <vector>

#include "failure_kind.h"
#include "observed_source.h"
#include "path_locator.h"
#include "probe.h"
#include "rewrite_classifier.h"
#include "settings.h"
#include "tls_client.h"
#include "transport.h"

namespace kelvaro {

/// Everything one test run against one daemon port found out.
struct TestOutcome {
  Transport transport = Transport::Udp;
  Port server_port;  // as written into the request
  ProbeResult result = NotSelected;
  std::optional<std::string> error;             // the failed step's error text
  FailureKind error_kind = FailureKind::Other;  // why it failed, with `error`
  std::string sent;                             // the request as sent
  std::string received;  // the request as the daemon received it (empty when the exchange failed)
  std::string local_address;
  unsigned short local_port = 0;  // the socket's (for TCP chosen by the system)
  ObservedSource seen;            // what the daemon's answers said, as they arrived
  PublicView view;
  double time_ms = 0;
  unsigned sends = 0;           // how often the request went out (UDP resends count)
  Rewrites rewrites;            // classified only for --json and --explain
  std::optional<TlsFacts> tls;  // the TLS test's handshake, once it succeeded
};

/// A SIP ALG showed itself: the request arrived changed, or the daemon's
/// answer was rewritten on its way back.
bool alg_seen(const TestOutcome& outcome);
/// The request arrived unchanged and nothing says the answer was rewritten.
bool clean(const TestOutcome& outcome);
/// Every change of the request is one SIP's rules allow (digit 2 all the same).
bool only_harmless_changes(const TestOutcome& outcome);

/// Whether the ALG watches only the standard port, judged from both runs.
enum class AlgScope { None, StandardPortOnly, EveryPort, AlternatePortOnly, Unknown };
/// Whether the NAT keeps one public port per local port whatever the destination.
enum class Mapping { EndpointIndependent, EndpointDependent, Unknown };

AlgScope alg_scope(const TestOutcome& main, const TestOutcome& alternate);
/// Judged only when both runs left from the same local port: UDP with a fixed
/// -lp. TCP gets a new local port for every connection, so it is always Unknown.
Mapping mapping(const TestOutcome& main, const TestOutcome& alternate);
const char* scope_name(AlgScope scope);
const char* mapping_name(Mapping m);

/// The whole run, for --json and --explain.
struct RunReport {
  ProbeSettings settings;
  ExtraOptions options;
  PerTransport<TestOutcome> main;
  PerTransport<std::optional<TestOutcome>> alternate;
  std::optional<PathReport> path;      // with --locate
  std::optional<TestOutcome> tls;      // with --tls
  std::optional<std::string> stopped;  // the error that ended the run before its summary
  FailureKind stopped_kind = FailureKind::Other;
  int exit_status = 0;
  std::vector<RunReport> families;  // with --both: the run over each family, IPv4 first
};

/// "TRUE", "FALSE", "test dissabled", "test failed", as the summary prints them.
const char* summary_text(ProbeResult r);

}  // namespace kelvaro
