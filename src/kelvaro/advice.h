#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace kelvaro {

/// What to do about transport `t`, in plain words: switch the
/// ALG off, or use the alternate port when it came through clean, or use TCP
/// when only UDP is rewritten.
std::vector<std::string> advice_for(const RunReport& report, Transport t);

/// The advice of both transports, each sentence once.
std::vector<std::string> advice(const RunReport& report);

/// The short section printed after the normal output when an alternate port was tried.
std::string alternate_text(const RunReport& report);

/// The plain-language summary of --explain: per transport what was rewritten,
/// what it means for calls and what to do.
std::string explain_text(const RunReport& report);

}  // namespace kelvaro
