// Built without libsystemd: nobody to tell.
#include "service_notify.h"

namespace mirror::service {

void ready() {}
void reloading() {}
void stopping() {}
void watchdog_ping() {}
std::chrono::microseconds watchdog_interval() { return std::chrono::microseconds::zero(); }

}  // namespace mirror::service
