#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "failure_kind.h"

namespace kelvaro {

/// Where the probe writes: progress and results to `out`, error lines to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
  /// Every error text written, in order, for the reports that name them.
  std::vector<std::string> errors = {};
  /// The kind of each of `errors`, at the same index.
  std::vector<FailureKind> error_kinds = {};

  /// Writes "\nERROR: <text>\n" to the error stream, after flushing `out` so
  /// both streams stay in order on a terminal.
  void error(std::string_view text, FailureKind kind = FailureKind::Other) {
    errors.emplace_back(text);
    error_kinds.push_back(kind);
    out.flush();
    err << "\nERROR: " << text << "\n" << std::flush;
  }
  /// A blank line, then "DEBUG: <text>".
  void debug(std::string_view text) { out << "\nDEBUG: " << text << "\n"; }
  /// A blank line, then "INFO: <text>".
  void info(std::string_view text) { out << "\nINFO: " << text << "\n"; }
};

/// Frame lines around request, mirror and difference report.
inline const std::string FRAME_TOP(58, '+');
inline const std::string FRAME_BOTTOM(58, '-');

/// Thrown to end the run early with `status` (bad settings, no local address).
struct ProbeExit {
  int status;
};

}  // namespace kelvaro
