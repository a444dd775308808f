// The rule every windowing backend follows for event handlers: a failure
// that escapes one shows the standard error box with the failure's text, and
// the loop goes on. Written once here; the backends only draw the box.
#pragma once

#include <exception>
#include <string>

#include "platform/platform.h"

namespace sondar::platform {

/// The standard error box's text for a failure: its message (a failure that
/// is no std::exception has none: "Unknown failure"), ending with a full
/// stop as the Windows class library shows it.
std::string ErrorBoxText(const std::exception_ptr& failure);

/// Runs an event handler; a failure that escapes it goes to
/// app.ShowException with ErrorBoxText.
void RunHandler(Application& app, const Handler& handler);

/// The message and error boxes shown so far, "kind: text" one a line (what
/// the test state file reports).
class ShownBoxes {
 public:
  void Note(const char* kind, const std::string& text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace sondar::platform
