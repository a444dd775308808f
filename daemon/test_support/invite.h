#pragma once

// A plausible INVITE, for the tests that need one the daemon mirrors and do
// not care about its exact bytes. Tests that probe one byte or header keep
// their own text.
#include <string>

namespace mirror::testing {

struct Invite {
  std::string transport = "UDP";          // in the Via; the Contact has it in small letters
  std::string client = "127.0.0.1:5060";  // host:port of the Via and the Contact
  std::string server = "127.0.0.1";       // host or host:port of the request URI and the To
  std::string extra_headers;              // whole lines ending in CRLF, put before Content-Length
  std::string body = "v=0\r\n";           // Content-Length is always right; the type says SDP when there is one
};

/// The request as the probe would write it, with `invite`'s knobs.
std::string plausible_invite(const Invite& invite = {});

/// A short SDP offer from `ip`, as the probe writes it.
std::string sdp_offer(const std::string& ip);

}  // namespace mirror::testing
