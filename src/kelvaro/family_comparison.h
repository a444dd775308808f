#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace kelvaro {

/// What one family's run says about SIP on its path, all selected transports together.
enum class FamilyVerdict { Rewritten, Clean, Untested };

FamilyVerdict family_verdict(const RunReport& run);

/// The sentence that compares the IPv4 and the IPv6 verdict, with what to do.
std::string compare_families(FamilyVerdict ipv4, FamilyVerdict ipv6);

/// --explain's closing section for --both: `families` holds the IPv4 run, then the IPv6 one.
std::string families_text(const std::vector<RunReport>& families);

}  // namespace kelvaro
