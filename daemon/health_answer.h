#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mirror.h"

namespace mirror {

/// The most bytes the answer to an OPTIONS with a head of `head_size` bytes
/// takes: it copies no more than the head's lines (each growing by a line
/// end at most), the top Via the observed source, the To a tag, and adds a
/// status line and three short headers.
constexpr size_t health_answer_bound(size_t head_size) { return 2 * head_size + 256; }

/// Appends the "200 OK" to an OPTIONS request whose head (request line and
/// header lines up to the empty line) is `head`: its Via (the top one with
/// the observed source), From, To (given a tag when it has none), Call-ID and
/// CSeq, "Server: KelvaroDaemon", the methods answered, no body. So SIP
/// monitors and load balancers see a live server; nothing of the request is
/// mirrored. Answers the bytes appended.
size_t append_health_answer(std::string& out, std::string_view head, const Source& source);

}  // namespace mirror
