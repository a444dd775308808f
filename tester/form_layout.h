// The dialog's form as data: every backend builds the same window from it.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace sondar {

/// The tester's dialog.
const platform::FormSpec& MainFormSpec();
/// The dialog's HTTP client IdHTTP1.
const platform::HttpClientSpec& HttpSpec();
/// The control of that name in MainFormSpec(), or nullptr.
const platform::ControlSpec* FindControl(std::string_view name);

}  // namespace sondar
