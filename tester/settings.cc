/*
 * Fills TesterSettings from the configured constants, matched to the members by position alone.
 */
#include "settings.h"

#include "sondar_config.h"

namespace sondar {

TesterSettings TesterSettings::BuiltIn() {
  return {sondar_config::DetectorServerAddress, sondar_config::SpeedTestUrl, sondar_config::HelpPageUrl,
          sondar_config::ProbeHomeUrl, sondar_config::MakerHomeUrl};
}

}  // namespace sondar
