#include <stdlib.h>
#include <time.h>

#include <string>

#include <systemd/sd-daemon.h>

#include "loaded_library.h"
#include "service_notify.h"

namespace mirror::service {
namespace {

struct Systemd {
  decltype(&::sd_notify) notify = nullptr;
  decltype(&::sd_watchdog_enabled) watchdog_enabled = nullptr;
};

// libsystemd (and the compression and crypto libraries it brings, about 1 MB
// resident) is opened only under a service manager that listens, which sets
// NOTIFY_SOCKET; without it every notice would go nowhere.
const Systemd& systemd() {
  static const Systemd LOADED = [] {
    Systemd s;
    if (!getenv("NOTIFY_SOCKET")) return s;
    static LoadedLibrary library("libsystemd.so.0");
    s.notify = library.function<decltype(::sd_notify)>("sd_notify");
    s.watchdog_enabled = library.function<decltype(::sd_watchdog_enabled)>("sd_watchdog_enabled");
    return s;
  }();
  return LOADED;
}

void notify(const char* state) {
  if (auto* f = systemd().notify) f(0, state);
}

}  // namespace

void ready() { notify("READY=1"); }

void reloading() {
  // The monotonic time tells the manager which reload this is (systemd 253
  // and later wait for the READY=1 that follows it).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000;
  notify(("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

void stopping() { notify("STOPPING=1"); }

void watchdog_ping() { notify("WATCHDOG=1"); }

std::chrono::microseconds watchdog_interval() {
  uint64_t usec = 0;
  auto* enabled = systemd().watchdog_enabled;
  if (!enabled || enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(usec);
}

}  // namespace mirror::service
