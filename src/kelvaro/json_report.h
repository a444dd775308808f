#pragma once

#include <string>

#include "report.h"

namespace kelvaro {

/// The run as one JSON object (the schema is documented in the README; key
/// names are stable). Unknown values are null.
std::string json_report(const RunReport& report);

}  // namespace kelvaro
