#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirror {

/// Largest request header block the daemon accepts.
inline constexpr size_t MAX_HEADER = 64 * 1024;
/// Largest request body the daemon accepts.
inline constexpr size_t MAX_BODY = 1 << 20;

/// Offset just past the first CR LF CR LF, or nullopt when there is none yet.
std::optional<size_t> header_end(std::string_view data);

/// The Content-Length (or compact "l") of a request header block: nullopt when
/// the header is absent, -1 when it is present but not a number.
std::optional<long long> request_content_length(std::string_view header_block);

/// Whether the request line is an INVITE.
bool is_invite(std::string_view header_block);

/// A SIP response with `code` and `reason`, the request's Via, From, To, Call-ID
/// and CSeq copied, "Server: KelvaroDaemon", and `body` as text/plain.
std::string make_response(int code, std::string_view reason, std::string_view request_header, std::string_view body);

/// The two responses that mirror a request split into `head` (request line and
/// header lines up to and including the empty line) and `body`: a 100 carrying
/// Base64(head), then a 500 carrying Base64(body).
std::pair<std::string, std::string> mirror_responses(std::string_view head, std::string_view body);

}  // namespace mirror
