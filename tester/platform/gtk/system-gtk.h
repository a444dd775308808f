// The tester's operating-system operations on the Linux desktop: those of
// POSIX (embedded probe, private temporary directory, launch, libcurl), with
// web pages opened through GIO in the desktop's browser.
#pragma once

#include "platform/posix/system_posix.h"

namespace sondar::gtk {

class GtkSystem : public posix::PosixSystem {
 public:
  using PosixSystem::PosixSystem;
  /// Opens url with the desktop's handler for its scheme; the outcome is not reported.
  void OpenUrl(const std::string& url) override;
};

}  // namespace sondar::gtk
