// Feeds arbitrary bytes as the mirrored request: the classifier, the
// explanation and the JSON report take them apart against the probe's own
// request. They come from the wire, so nothing may crash, hang or grow
// beyond the report's bounds.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "advice.h"
#include "invite_request.h"
#include "json_report.h"

namespace {

const std::string& request() {
  static const std::string text = [] {
    std::ostringstream out, err;
    kelvaro::Console console{out, err};
    return kelvaro::InviteRequest(console, "198.18.100.2", "5060", kelvaro::Transport::Udp, "5060", "10.0.0.2")
        .request();
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string mirror(reinterpret_cast<const char*>(data), size);
  kelvaro::RunReport r;
  r.settings.server_ip = "198.18.100.2";
  kelvaro::TestOutcome& o = r.main[kelvaro::Transport::Udp];
  o.result = kelvaro::Changed;
  o.local_address = "10.0.0.2";
  o.rewrites = kelvaro::classify_rewrites(request(), mirror, {"10.0.0.2", "198.18.100.2", "198.18.100.1", 5060});
  size_t lines = 0;
  for (const auto& h : o.rewrites.hunks) lines += h.sent.size() + h.received.size();
  if (o.rewrites.hunks.size() > kelvaro::MAX_HUNKS || lines > 2 * kelvaro::MAX_HUNKS * kelvaro::MAX_HUNK_LINES)
    std::abort();
  kelvaro::explain_text(r);
  kelvaro::json_report(r);
  return 0;
}
