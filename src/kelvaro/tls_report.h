#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace kelvaro {

/// True when the TLS test's request came back as a mirror although the
/// certificate failed the pin or the chain: something on the way ended TLS.
bool tls_intercepted(const TestOutcome& tls);

/// The advice the TLS test adds: TLS as the way round an ALG when it came
/// through unchanged with a checked certificate; that TLS will not help when
/// it was intercepted.
std::vector<std::string> tls_advice(const RunReport& report);

/// The short section printed after the normal output with --tls.
std::string tls_text(const RunReport& report);

/// The TLS part of --explain.
std::string tls_explain(const RunReport& report);

}  // namespace kelvaro
