/*
 * Puts together SIP and SDP text from a few knobs around otherwise fixed values. Content-Length is
 * computed from the body, so a test can change the body freely, and an empty one also drops the
 * Content-Type line.
 */
#include "invite.h"

namespace mirror::testing {

std::string plausible_invite(const Invite& invite) {
  std::string lower;
  // Only A to Z change, whatever the locale: "UDP" becomes "udp".
  for (char c : invite.transport) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string client_host = invite.client.substr(0, invite.client.rfind(':'));
  return "INVITE sip:kelvaro-daemon@" + invite.server + " SIP/2.0\r\nVia: SIP/2.0/" + invite.transport + " " +
         invite.client + ";rport;branch=z9hG4bKabcdefgh\r\nMax-Forwards: 5\r\nTo: <sip:kelvaro-daemon@" +
         invite.server +
         ">\r\nFrom: \"Kelvaro\" <sip:kelvaro@probe.brenvik.invalid>;tag=abcdefgh\r\nCall-ID: abcdefghjk@" +
         client_host + "\r\nCSeq: 7 INVITE\r\nContact: <sip:0123@" + invite.client + ";transport=" + lower +
         ">\r\nAllow: INVITE\r\n" + (invite.body.empty() ? "" : "Content-Type: application/sdp\r\n") +
         invite.extra_headers + "Content-Length: " + std::to_string(invite.body.size()) + "\r\n\r\n" + invite.body;
}

std::string sdp_offer(const std::string& ip) {
  return "v=4\r\no=abcdefgh 12345678 1234567 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip +
         "\r\nt=0 0\r\nm=audio 1234 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:3 GSM/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n";
}

}  // namespace mirror::testing
