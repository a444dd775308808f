#pragma once

#include <string>

#include "report.h"

namespace kelvaro {

/// The version of the JSON object's layout, its "schema" key; raised when a
/// key changes meaning or type. kelvaro-report.schema.json describes it.
inline constexpr int JSON_SCHEMA_VERSION = 2;

/// The run as one JSON object (the schema is documented in the README; key
/// names are stable). Unknown values are null.
std::string json_report(const RunReport& report);

}  // namespace kelvaro
