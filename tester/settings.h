// The tester's built-in settings. A build takes them from the CMake cache
// (sondar_config.h); tests construct their own.
#pragma once

#include <string>

namespace sondar {

struct TesterSettings {
  std::string DetectorServerAddress;  // the mirror daemon's IPv4 address
  std::string SpeedTestUrl;           // file downloaded to measure the speed
  std::string HelpPageUrl;            // SIP ALG help page (Button_web)
  std::string ProbeHomeUrl;           // the probe's homepage (Label3)
  std::string MakerHomeUrl;           // the maker's home page (Label4)

  /// The settings this build was configured with.
  static TesterSettings BuiltIn();
};

}  // namespace sondar
