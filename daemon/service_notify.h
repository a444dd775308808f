#pragma once

#include <chrono>

namespace mirror::service {

// What the daemon tells a service manager (systemd's sd_notify) about its
// state. Outside a notify service, or in a build without libsystemd, every
// call does nothing.

/// Every socket is bound and the loops serve.
void ready();
/// A reload (SIGHUP) begins; ready() tells its end.
void reloading();
/// Shutting down.
void stopping();
/// The loops were all seen alive within the watchdog's interval.
void watchdog_ping();
/// How often the manager wants a watchdog ping (its WatchdogSec=); zero when
/// it wants none.
std::chrono::microseconds watchdog_interval();

}  // namespace mirror::service
