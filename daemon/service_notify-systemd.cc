#include <time.h>

#include <string>

#include <systemd/sd-daemon.h>

#include "service_notify.h"

namespace mirror::service {

void ready() { sd_notify(0, "READY=1"); }

void reloading() {
  // The monotonic time tells the manager which reload this is (systemd 253
  // and later wait for the READY=1 that follows it).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000;
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

void stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog_ping() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::microseconds watchdog_interval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(usec);
}

}  // namespace mirror::service
