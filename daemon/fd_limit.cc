/*
 * Fits the TCP connection cap to the process's descriptor limit: the soft limit is raised first,
 * and the cap is lowered only when the limit still falls short.
 */
#include "fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace mirror {

FdPlan fit_fd_limit(size_t connections, size_t reserved) {
  FdPlan plan{connections, ""};
  rlimit limit{};
  // When the limit cannot be read, the requested cap goes back unchanged with an empty note.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return plan;
  rlim_t wanted = static_cast<rlim_t>(connections + reserved);
  rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    if (limit.rlim_cur != before)
      plan.note =
          "file descriptor limit raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_cur);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // With a limit of 1024 and 100 reserved, 924 connections fit. The comparison keeps the
    // unsigned subtraction from wrapping when the reserve alone exceeds the limit.
    size_t room = limit.rlim_cur > reserved ? static_cast<size_t>(limit.rlim_cur) - reserved : 1;
    plan.max_connections = std::max<size_t>(room, 1);
    if (!plan.note.empty()) plan.note += "; ";
    plan.note += "file descriptor limit " + std::to_string(limit.rlim_cur) + ": at most " +
                 std::to_string(plan.max_connections) + " TCP connections instead of " + std::to_string(connections);
  }
  return plan;
}

}  // namespace mirror
