#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "deadline_socket.h"

namespace kelvaro {

/// Largest response body the probe reads into memory.
inline constexpr size_t MAX_RESPONSE_BODY = 1 << 20;
/// Largest status line or header block the probe reads into memory.
inline constexpr size_t MAX_RESPONSE_HEADER = 64 * 1024;

/// Raised when the first response does not come from a mirror daemon.
struct InvalidServer {};

/// One of the daemon's responses: its header block as received (up to and
/// including the empty line) and its Base64-decoded body.
struct MirrorResponse {
  std::string header;
  std::string part;
};

/// Reads the daemon's two responses from `socket` under one deadline: status
/// line, header block, Content-Length bytes of body each. The first must name
/// the daemon in its Server header (else InvalidServer). `on_response(n)` runs
/// after the n-th response. Socket failures throw StepError.
struct MirrorResponses {
  MirrorResponse first, second;
};
MirrorResponses read_responses(DeadlineSocket& socket, Clock::time_point deadline,
                               const std::function<void(int)>& on_response = {});

/// The body length announced in a response's header block (its header lines,
/// the status line left out): the value of the first Content-Length header
/// (any case, or its compact form "l") that is a number; 0 when none. Too
/// many digits give a value above any limit instead of overflowing.
unsigned long long content_length_of(std::string_view header_block);

}  // namespace kelvaro
