#pragma once

#include <string>
#include <string_view>

// ASCII-only on purpose: protocol text, never the C locale's idea of letters.
namespace sondar {

/// White space as the C locale knows it: blank, tab, CR, LF, FF, VT.
bool is_space(char c);

/// `s` with A-Z turned into a-z.
std::string to_lower(std::string_view s);
/// `s` with a-z turned into A-Z.
std::string to_upper(std::string_view s);

/// Equal when letter case is ignored.
bool iequals(std::string_view a, std::string_view b);

/// Position of the first `needle` in `haystack` at or after `from`, letter case
/// ignored; npos when there is none.
size_t ifind(std::string_view haystack, std::string_view needle, size_t from = 0);

/// `s` without white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace sondar
