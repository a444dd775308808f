#pragma once

#include <string_view>

namespace kelvaro {

/// Why a test or a run failed, decided where the failure is detected, so that
/// scripts read `failure.kind` in the JSON instead of matching English text.
/// The names are part of the JSON contract: add new kinds, never rename one.
enum class FailureKind {
  Other,                // none of the kinds below
  InvalidSettings,      // the options or the answers to the prompts were refused
  ResolveFailed,        // the server's name did not resolve
  LocalAddressUnknown,  // no route, so no local address, towards the server
  LocalPortBusy,        // the local port is taken by another socket
  ConnectRefused,       // the server (or the system for it) refused the connection or datagram
  Timeout,              // a step exceeded its time limit
  NotAMirror,           // the server answered, but not as the mirror daemon
  TlsHandshakeFailed,   // the TLS handshake failed for a reason other than time
  TlsUnavailable,       // this build has no TLS
};

/// The kind's stable name in the JSON ("local_port_busy", ...).
constexpr std::string_view failure_kind_name(FailureKind k) {
  switch (k) {
    case FailureKind::InvalidSettings:
      return "invalid_settings";
    case FailureKind::ResolveFailed:
      return "resolve_failed";
    case FailureKind::LocalAddressUnknown:
      return "local_address_unknown";
    case FailureKind::LocalPortBusy:
      return "local_port_busy";
    case FailureKind::ConnectRefused:
      return "connect_refused";
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::NotAMirror:
      return "not_a_mirror";
    case FailureKind::TlsHandshakeFailed:
      return "tls_handshake_failed";
    case FailureKind::TlsUnavailable:
      return "tls_unavailable";
    case FailureKind::Other:
      break;
  }
  return "other";
}

}  // namespace kelvaro
