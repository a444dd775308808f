#include "probe.h"

#include <chrono>
#include <functional>
#include <future>

#include "address_form.h"
#include "net_address/net_address.h"
#include "advice.h"
#include "family_comparison.h"
#include "diff/diff.h"
#include "hop_channel.h"
#include "invite_request.h"
#include "json_report.h"
#include "line_list.h"
#include "path_locator.h"
#include "path_report.h"
#include "report.h"
#include "settings.h"
#include "tls_report.h"
#include "sondar_config.h"

namespace kelvaro {
namespace {

const std::string RESULT_RULE(66, '_');
const std::string SUMMARY_RULE(66, '#');
const std::string FAMILY_RULE(66, '=');

// Prints the comparison of request and mirror; when they differ, hands the
// diff to `on_diff` too, so that it is computed once.
bool compare(Console& console, const std::string& request, const std::string& mirror_request,
             const std::function<void(const sondar::Diff&)>& on_diff) {
  LineList sent = to_line_list(request);
  LineList received = to_line_list(mirror_request);
  if (sent == received) {
    console.info("No differences between sent request and received mirrored request");
    return false;
  }
  console.info("There are differences between sent request and received mirrored request:");
  sondar::Diff diff(sent, received);
  console.out << FRAME_TOP << "\n" << diff.to_diff() << FRAME_BOTTOM << "\n";
  if (on_diff) on_diff(diff);
  return true;
}

// One test against `server_port`: prints as the run always has and answers
// what it found; the changes are classified only when `classify` asks. A
// missing local address ends the run (ProbeExit).
TestOutcome run_test(Console& console, const ProbeSettings& s, IpFamily family, Transport transport,
                     const Port& server_port, bool classify, const std::optional<TlsIdentity>& tls = std::nullopt) {
  const std::string label(transport_label(transport));
  TestOutcome o;
  o.transport = transport;
  o.server_port = server_port;
  console.info("Starting the SIP " + label + " ALG test...");
  InviteRequest request(console, *s.server_ip, server_port, transport, s.local_port, std::nullopt, family);
  if (tls) request.use_tls(*tls);
  o.local_address = request.local_ip();
  const size_t errors_before = console.errors.size();
  const auto start = std::chrono::steady_clock::now();
  const bool exchanged = request.send() && request.receive();
  o.time_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  o.local_port = request.socket_local_port();
  o.sends = request.sends();
  o.sent = request.request();
  o.received = request.mirror_request();
  o.tls = request.tls_facts();
  if (!exchanged) {
    if (console.errors.size() > errors_before) {
      o.error = console.errors[errors_before];
      o.error_kind = console.error_kinds[errors_before];
    }
    console.error("Couldn't perform the SIP " + label + " test");
    o.result = Failed;
    return o;
  }
  o.seen = merge(read_observed_source(request.first_response_header()),
                 read_observed_source(request.second_response_header()));
  o.view = public_view(o.seen, transport, o.local_address, o.local_port);
  std::function<void(const sondar::Diff&)> on_diff;
  if (classify)
    on_diff = [&](const sondar::Diff& diff) {
      o.rewrites =
          classify_rewrites(diff, request.request(), request.mirror_request(),
                            {o.local_address, bare_host(*s.server_ip), o.view.public_address, o.view.public_port});
    };
  bool differs = compare(console, request.request(), request.mirror_request(), on_diff);
  console.out << "\n" << RESULT_RULE << "\n";
  if (differs) {
    console.out << "INFO: SIP " << label << " ALG test result: TRUE\n";
    console.out << "INFO: It seems that your router is performing ALG for SIP " << label << "\n";
  } else {
    console.out << "INFO: SIP " << label << " ALG test result: FALSE\n";
    console.out << "INFO: It seems that your router is not performing ALG for SIP " << label << "\n";
  }
  console.out << RESULT_RULE << "\n";
  o.result = differs ? Changed : Unchanged;
  return o;
}

// The same test once more against the alternate port, printing nothing; its
// failures, a missing local address included, only fail this extra run.
TestOutcome run_alternate(const ProbeSettings& s, IpFamily family, Transport transport, const Port& port, bool classify,
                          const std::optional<TlsIdentity>& tls = std::nullopt) {
  std::ostream quiet(nullptr);
  Console console{quiet, quiet};
  try {
    return run_test(console, s, family, transport, port, classify, tls);
  } catch (const ProbeExit&) {
    TestOutcome o;
    o.transport = transport;
    o.server_port = port;
    o.result = Failed;
    if (!console.errors.empty()) {
      o.error = console.errors.front();
      o.error_kind = console.error_kinds.front();
    }
    return o;
  }
}

// The tests over one family (or the one the server's name gives first),
// their summary and what the long options add; answers the exit status. A
// missing address or local address ends it (ProbeExit).
int run_family(Console& console, RunReport& report, const ProbeSettings& s, LineReader& reader) {
  const IpFamily family = report.options.family;
  // Classifying costs memory on a garbled mirror: only what is shown is worked out.
  const bool classify = report.options.json || report.options.explain;
  PerTransport<bool> selected{{s.test_udp, s.test_tcp}};
  for (Transport t : TRANSPORTS) {
    report.main[t].transport = t;
    report.main[t].server_port = s.server_port;
    if (!selected[t]) continue;
    if (s.interactive) {
      console.out << "\n\n";
      reader.read_line("Press any key to start the SIP " + std::string(transport_label(t)) + " ALG test...");
    }
    report.main[t] = run_test(console, s, family, t, s.server_port, classify);
  }

  console.out << "\n\n" << SUMMARY_RULE << "\n";
  console.out << "#     Test Results:\n";
  console.out << "##    - SIP UDP ALG: " << summary_text(report.main[Transport::Udp].result) << "\n";
  console.out << "###   - SIP TCP ALG: " << summary_text(report.main[Transport::Tcp].result) << "\n";
  console.out << SUMMARY_RULE << "\n";
  int code = report.main[Transport::Udp].result * 10 + report.main[Transport::Tcp].result;
  console.out << "\n\nReturn code: " << code << "\n" << std::flush;

  if (report.options.alt_port) {
    // The two extra runs side by side: each has its own socket and event
    // loop, so together they take as long as the TCP run alone.
    const Port& port = *report.options.alt_port;
    std::future<TestOutcome> tcp;
    if (selected[Transport::Tcp])
      tcp = std::async(std::launch::async, [&] { return run_alternate(s, family, Transport::Tcp, port, classify); });
    if (selected[Transport::Udp])
      report.alternate[Transport::Udp] = run_alternate(s, family, Transport::Udp, port, classify);
    if (selected[Transport::Tcp]) report.alternate[Transport::Tcp] = tcp.get();
    console.out << alternate_text(report);
  }
  if (report.options.locate) {
    report.path = locate_rewrite(report);
    console.out << path_text(*report.path);
  }
  if (report.options.tls_port) {
    // After the classic tests and quietly, like the alternate runs: the
    // text above stays as it always was.
    const Port& port = *report.options.tls_port;
    if (tls_built_in()) {
      report.tls = run_alternate(s, family, Transport::Tls, port, /*classify=*/true,
                                 TlsIdentity{bare_host(*s.server_ip), report.options.tls_pin});
    } else {
      report.tls = TestOutcome{};
      report.tls->transport = Transport::Tls;
      report.tls->server_port = port;
      report.tls->error = "this build has no TLS";
      report.tls->error_kind = FailureKind::TlsUnavailable;
    }
    console.out << tls_text(report);
  }
  if (report.options.explain) console.out << explain_text(report);
  console.out << std::flush;
  return code;
}

// --both: the whole run over IPv4, then over IPv6, each under its heading.
// A family that cannot be tested says why and leaves the other's verdict
// alone; the exit status is the first family's.
int run_each_family(Console& console, RunReport& report, const ProbeSettings& s, LineReader& reader) {
  for (IpFamily f : {IpFamily::V4, IpFamily::V6}) {
    RunReport& one = report.families.emplace_back();
    one.settings = s;
    one.options = report.options;
    one.options.family = f;
    console.out << "\n\n" << FAMILY_RULE << "\n#     " << family_label(f) << "\n" << FAMILY_RULE << "\n";
    const size_t errors_before = console.errors.size();
    try {
      one.exit_status = run_family(console, one, s, reader);
    } catch (const ProbeExit& e) {
      one.exit_status = e.status;
      if (console.errors.size() > errors_before) {
        one.stopped = console.errors.back();
        one.stopped_kind = console.error_kinds.back();
      }
      console.out << "\n" << family_label(f) << " could not be tested.\n";
    }
  }
  // The top-level fields are the first family's, as its status is the run's.
  const RunReport& first = report.families.front();
  report.main = first.main;
  report.alternate = first.alternate;
  report.path = first.path;
  report.tls = first.tls;
  report.stopped = first.stopped;
  report.stopped_kind = first.stopped_kind;
  return first.exit_status;
}

}  // namespace

bool compare_request_and_mirror(Console& console, const std::string& request, const std::string& mirror_request) {
  return compare(console, request, mirror_request, {});
}

int run_probe(const std::string& command, const std::vector<std::string>& args, LineReader& reader, Console& terminal) {
  if (wants_help(args)) {
    terminal.out << help_text(command, sondar_config::ProbeHomeUrl) << std::flush;
    return 0;
  }
  if (wants_version(args)) {
    terminal.out << version_text(command, tls_built_in(), can_trace_hops()) << std::flush;
    return 0;
  }
  for (const std::string& unknown : unknown_long_options(args))
    terminal.err << "WARNING: unknown option " << unknown << " ignored\n" << std::flush;
  RunReport report;
  report.options = read_extra_options(args);
  if (report.options.tls_port && !tls_built_in()) {
    terminal.err << "NOTE: this build of " << command << " has no TLS; the run goes on without the TLS test.\n"
                 << std::flush;
  }
  // With --json the usual text goes nowhere; the JSON object replaces it.
  std::ostream discard(nullptr);
  Console console{report.options.json ? discard : terminal.out, terminal.err};
  auto finish = [&](int status) {
    report.exit_status = status;
    if (report.options.json) terminal.out << json_report(report) << std::flush;
    return status;
  };
  try {
    // With --json the prompts' own lines go with the prompts, to standard error.
    ProbeSettings s = read_settings(args, reader, report.options.json ? terminal.err : console.out);
    report.settings = s;
    auto problem = check_settings(s);
    if (!problem) problem = check_extra_options(report.options);
    // Over one address there is one family: --both needs a name with both.
    if (!problem && report.options.both && sondar::is_ip_address(bare_host(*s.server_ip)))
      problem = "--both needs a server name, not the address <" + *s.server_ip + ">";
    if (problem) {
      console.error(*problem, FailureKind::InvalidSettings);
      console.out << "\nGet help by running:    " << command << " -h\n" << std::flush;
      report.stopped = *problem;
      report.stopped_kind = FailureKind::InvalidSettings;
      return finish(1);
    }
    console.out << "\n\nSettings:\n";
    console.out << "- Test UDP: " << (s.test_udp ? "true" : "false") << "\n";
    console.out << "- Test TCP: " << (s.test_tcp ? "true" : "false") << "\n";
    console.out << "- Server IP: " << *s.server_ip << "\n";
    console.out << "- Server port: " << s.server_port << "\n";
    console.out << "- Local port: " << s.local_port << "\n";

    int code = 0;
    if (!report.options.both) {
      code = run_family(console, report, s, reader);
    } else {
      code = run_each_family(console, report, s, reader);
      if (report.options.explain) console.out << families_text(report.families);
      console.out << std::flush;
    }

    if (s.interactive) {
      console.out << "\n\n";
      reader.read_line("Test ended, press any key to exit...");
    }
    return finish(code);
  } catch (const ProbeExit& e) {
    console.out.flush();
    if (!console.errors.empty()) {
      report.stopped = console.errors.back();
      report.stopped_kind = console.error_kinds.back();
    }
    return finish(e.status);
  }
}

}  // namespace kelvaro
