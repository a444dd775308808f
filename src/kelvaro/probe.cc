#include "probe.h"


#include "diff/diff.h"
#include "invite_request.h"
#include "line_list.h"
#include "settings.h"
#include "sondar_config.h"

namespace kelvaro {
namespace {

const std::string RESULT_RULE(66, '_');
const std::string SUMMARY_RULE(66, '#');

const char* summary_text(ProbeResult r) {
  switch (r) {
    case UNCHANGED: return "FALSE";
    case CHANGED: return "TRUE";
    case NOT_SELECTED: return "test dissabled";
    case FAILED: return "test failed";
  }
  return "";
}

ProbeResult run_test(Console& console, const ProbeSettings& s, const std::string& transport) {
  std::string T = transport == "udp" ? "UDP" : "TCP";
  console.info("Starting the SIP " + T + " ALG test...");
  InviteRequest request(console, *s.server_ip, s.server_port, transport, s.local_port);
  if (!request.send() || !request.receive()) {
    console.error("Couldn't perform the SIP " + T + " test");
    return FAILED;
  }
  bool differs = compare_request_and_mirror(console, request.request(), request.mirror_request());
  console.out << "\n" << RESULT_RULE << "\n";
  if (differs) {
    console.out << "INFO: SIP " << T << " ALG test result: TRUE\n";
    console.out << "INFO: It seems that your router is performing ALG for SIP " << T << "\n";
  } else {
    console.out << "INFO: SIP " << T << " ALG test result: FALSE\n";
    console.out << "INFO: It seems that your router is not performing ALG for SIP " << T << "\n";
  }
  console.out << RESULT_RULE << "\n";
  return differs ? CHANGED : UNCHANGED;
}

}  // namespace

bool compare_request_and_mirror(Console& console, const std::string& request, const std::string& mirror_request) {
  LineList sent = to_line_list(request);
  LineList received = to_line_list(mirror_request);
  if (sent == received) {
    console.info("No differences between sent request and received mirrored request");
    return false;
  }
  console.info("There are differences between sent request and received mirrored request:");
  sondar::Diff diff(sent, received);
  console.out << FRAME_TOP << "\n" << diff.to_diff() << FRAME_BOTTOM << "\n";
  return true;
}

int run_probe(const std::string& command, const std::vector<std::string>& args, LineReader& reader, Console& console) {
  if (wants_help(args)) {
    console.out << help_text(command, sondar_config::ProbeHomeUrl) << std::flush;
    return 0;
  }
  try {
    ProbeSettings s = read_settings(args, reader, console.out);
    if (auto problem = check_settings(s)) {
      console.error(*problem);
      console.out << "\nGet help by running:    " << command << " -h\n" << std::flush;
      return 1;
    }
    console.out << "\n\nSettings:\n";
    console.out << "- Test UDP: " << (s.test_udp ? "true" : "false") << "\n";
    console.out << "- Test TCP: " << (s.test_tcp ? "true" : "false") << "\n";
    console.out << "- Server IP: " << *s.server_ip << "\n";
    console.out << "- Server port: " << s.server_port << "\n";
    console.out << "- Local port: " << s.local_port << "\n";

    ProbeResult results[2] = {NOT_SELECTED, NOT_SELECTED};
    const char* transports[2] = {"udp", "tcp"};
    const bool selected[2] = {s.test_udp, s.test_tcp};
    for (int i = 0; i < 2; ++i) {
      if (!selected[i]) continue;
      if (s.interactive) {
        console.out << "\n\n";
        reader.read_line(std::string("Press any key to start the SIP ") + (i == 0 ? "UDP" : "TCP") +
                         " ALG test...");
      }
      results[i] = run_test(console, s, transports[i]);
    }

    console.out << "\n\n" << SUMMARY_RULE << "\n";
    console.out << "#     Test Results:\n";
    console.out << "##    - SIP UDP ALG: " << summary_text(results[0]) << "\n";
    console.out << "###   - SIP TCP ALG: " << summary_text(results[1]) << "\n";
    console.out << SUMMARY_RULE << "\n";
    int code = results[0] * 10 + results[1];
    console.out << "\n\nReturn code: " << code << "\n" << std::flush;
    if (s.interactive) {
      console.out << "\n\n";
      reader.read_line("Test ended, press any key to exit...");
    }
    return code;
  } catch (const ProbeExit& e) {
    console.out.flush();
    return e.status;
  }
}

}  // namespace kelvaro
