#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mirror {

/// What the metrics page tells beside the counters: the daemon's start, its
/// TLS certificate and the outcome of the last reload. Written by the
/// daemon's first loop, read by the metrics thread.
struct ServiceFigures {
  double start_time = 0;                               // seconds since the Unix epoch
  std::atomic<std::int64_t> certificate_not_after{0};  // seconds since the epoch; 0: no TLS
  std::atomic<bool> reload_success{true};              // the start counts as the first load
  std::atomic<double> reload_time{0};                  // seconds since the epoch
};

/// The time now in seconds since the Unix epoch.
double unix_seconds();

/// The exporter's customary families in the Prometheus text format: the
/// build (kelvaro_build_info), the process (process_*, where /proc/self can
/// be read), the certificate's expiry when there is one, and the last reload.
std::string render_service_metrics(const ServiceFigures& figures, const char* version);

}  // namespace mirror
