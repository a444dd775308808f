#pragma once

#include <random>
#include <string>

#include "selfmark/selfmark.h"

namespace sondar::selfmark {

// A request of the probe's shape with random tokens, for the tests and the
// benchmark of the mark (the probe's own request is tested with the probe).
inline std::string random_token(std::mt19937_64& rng, size_t size) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, ALPHABET.size() - 1);
  for (size_t i = 0; i < size; ++i) out += ALPHABET[pick(rng)];
  return out;
}

inline std::string sample(std::mt19937_64& rng) {
  std::string body = "v=0\r\no=" + random_token(rng, 8) + " 12345678 1234567 IN IP4 10.0.0.2\r\ns=-\r\n" +
                     "c=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8 0 3 101\r\na=ptime:20\r\n";
  return "INVITE sip:kelvaro-daemon@192.0.2.1:5060 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK" +
         random_token(rng, 8) +
         "\r\nMax-Forwards: 5\r\nTo: <sip:kelvaro-daemon@192.0.2.1:5060>\r\n"
         "From: \"Kelvaro\" <sip:kelvaro@probe.example.invalid>;tag=" +
         random_token(rng, TAG_SIZE) + "\r\nCall-ID: " + random_token(rng, CALL_ID_SIZE) +
         "@10.0.0.2\r\nCSeq: 1 INVITE\r\nContact: <sip:0123@10.0.0.2:5060;transport=udp>\r\n"
         "Allow: INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `text` with the first (or every) `from` replaced by `to`: a router's edit.
inline std::string replaced(std::string text, std::string_view from, std::string_view to, bool all = false) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
    if (!all) break;
  }
  return text;
}

inline std::string sealed_sample(std::mt19937_64& rng) {
  std::string text = sample(rng);
  seal(text);
  return text;
}

}  // namespace sondar::selfmark
