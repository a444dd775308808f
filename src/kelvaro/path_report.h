#pragma once

#include <string>

#include "path_locator.h"

namespace kelvaro {

/// "rewritten between hop 1 (10.0.0.1) and hop 2 (100.64.0.1)" or
/// "not located: <reason>".
std::string verdict_text(const PathReport& path);

/// The section printed after the main output with --locate: one line per hop, then the verdict.
std::string path_text(const PathReport& path);

/// The one plain sentence of --explain on where the rewrite happens.
std::string path_sentence(const PathReport& path);

/// What to do about the box that rewrites; empty when it was not located.
std::string path_advice(const PathReport& path);

}  // namespace kelvaro
