#pragma once

#include <cstddef>
#include <string>

namespace mirror {

struct FdPlan {
  size_t max_connections;  // what fits
  std::string note;        // what was changed and why; empty when nothing was
};

/// Makes room for `connections` TCP connections plus `reserved` other
/// descriptors: raises the soft RLIMIT_NOFILE toward the hard limit, and when
/// that is not enough, lowers the connection cap to what fits.
FdPlan fit_fd_limit(size_t connections, size_t reserved);

}  // namespace mirror
