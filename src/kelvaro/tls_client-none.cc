// The TLS backend of builds without OpenSSL (the Windows probe).
#include "tls_client.h"

namespace kelvaro {

bool tls_built_in() { return false; }

TlsFacts start_tls(DeadlineSocket&, const TlsIdentity&, Clock::time_point) {
  throw StepError{StepError::Other, "this build of kelvaro has no TLS"};
}

}  // namespace kelvaro
