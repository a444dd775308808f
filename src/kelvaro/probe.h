#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "line_reader.h"

namespace kelvaro {

/// Result digit of one transport's test.
enum ProbeResult { Unchanged = 1, Changed = 2, NotSelected = 3, Failed = 4 };

/// Compares the sent and the mirrored text as line lists, prints the outcome
/// (and the difference report when they differ); answers whether they differ.
bool compare_request_and_mirror(Console& console, const std::string& request, const std::string& mirror_request);

/// The whole probe run: settings, checks, UDP and TCP tests, summary. Answers
/// the exit status. `command` is the probe's name as the user invoked it.
int run_probe(const std::string& command, const std::vector<std::string>& args, LineReader& reader, Console& console);

}  // namespace kelvaro
