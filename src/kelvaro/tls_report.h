#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace kelvaro {

/// What the TLS test tells about a middlebox that ends TLS, from the
/// certificate and the mirror together.
enum class Interception {
  None,        // the certificate checks out (verified or pinned) and nothing inside was rewritten
  NotChecked,  // no pin, and a bare address or a chain this system does not trust: nothing tells
  Possible,    // the key fails the pin: a wrong or outdated pin, or interception
  Certain,     // the request was rewritten inside TLS while the key was not the pinned one
};

/// Nothing without a handshake.
std::optional<Interception> tls_interception(const TestOutcome& tls);

/// True only when the evidence shows it: the request was rewritten inside
/// TLS while the certificate was not the pinned one.
bool tls_intercepted(const TestOutcome& tls);

/// The name used in JSON.
const char* interception_name(Interception interception);

/// The advice the TLS test adds: TLS as the way round an ALG when it came
/// through unchanged with a checked certificate; how to check it when it was
/// not; to check the pin when it fails; that TLS will not help when it was
/// intercepted.
std::vector<std::string> tls_advice(const RunReport& report);

/// The short section printed after the normal output with --tls.
std::string tls_text(const RunReport& report);

/// The TLS part of --explain.
std::string tls_explain(const RunReport& report);

}  // namespace kelvaro
