#include "base64/base64.h"
#include "tls_client.h"

namespace kelvaro {

const char* certificate_check_name(CertificateCheck check) {
  switch (check) {
    case CertificateCheck::Verified:
      return "verified";
    case CertificateCheck::Pinned:
      return "pinned";
    case CertificateCheck::Unverified:
      return "unverified";
    case CertificateCheck::Mismatch:
      return "mismatch";
  }
  return "unverified";
}

bool valid_pin(const std::string& pin) {
  static const std::string PREFIX = "sha256/";
  if (pin.rfind(PREFIX, 0) != 0) return false;
  std::string b64 = pin.substr(PREFIX.size());
  // 32 bytes are 43 characters and one "=" in standard Base64; the lenient
  // decoder would accept anything, so the form is checked here.
  if (b64.size() != 44 || b64[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    char c = b64[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return sondar::base64_decode(b64).size() == 32 && sondar::base64_encode(sondar::base64_decode(b64)) == b64;
}

}  // namespace kelvaro
