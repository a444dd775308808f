#pragma once

#include <nlohmann/json.hpp>

#include "path_locator.h"

namespace kelvaro {

/// The `path` object of --json (the keys are listed in the README).
nlohmann::json path_json(const PathReport& path);

}  // namespace kelvaro
