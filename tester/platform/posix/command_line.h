// Splitting a parameter text into arguments the way the Windows C runtime
// does, so the probe sees the same argv on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sondar::posix {

/// Splits text at blanks and tabs. Double quotes group (and are removed),
/// "" inside quotes is one literal quote, 2n backslashes before a quote give
/// n backslashes and a grouping quote, 2n+1 give n backslashes and a literal
/// quote; other backslashes are literal.
std::vector<std::string> SplitParameters(std::string_view text);

}  // namespace sondar::posix
