// Text conversions between the platform layer (UTF-8) and the Windows API
// (UTF-16), and the system's description of an error code.
#pragma once

#include "win32.h"

#include <string>
#include <string_view>

namespace sondar::win32 {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);
/// UTF-16 to UTF-8.
std::string Narrow(std::wstring_view text);
/// The system's text for an error code (GetLastError), without a trailing line end.
std::string ErrorText(DWORD code);

}  // namespace sondar::win32
