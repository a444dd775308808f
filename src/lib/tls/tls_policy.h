#pragma once

// What the probe and the daemon accept of TLS 1.2: forward-secret key
// exchange (ECDHE) with authenticated encryption only. TLS 1.3 suites are
// all of that kind and stay as OpenSSL sets them.
namespace sondar {

inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace sondar
