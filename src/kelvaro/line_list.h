#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

using LineList = std::vector<std::string>;

/// Cuts `text` at every CR LF into lines, drops empty lines at the very end and
/// gives every remaining line a trailing "\n". A lone CR or LF stays inside its line.
LineList to_line_list(std::string_view text);

}  // namespace kelvaro
