#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

/// Whether the body that arrived still fits its Content-Length. Over TCP the
/// daemon reads only as many bytes as declared, so a body longer than that
/// arrives cut inside a line; its real length is then estimated from what we
/// sent, assuming the lost end was not rewritten.
struct BodyFacts {
  bool sent_body = false, received_body = false;
  std::optional<unsigned long long> declared;  // the received Content-Length
  std::optional<unsigned long long> actual;    // the body's real length; unknown when cut and not found
  bool cut = false, stale = false;
  std::string sent_length_line, received_length_line;  // the Content-Length header lines
};

/// Reads both whole messages (head, empty line, body).
BodyFacts body_facts(std::string_view sent, std::string_view received);

}  // namespace kelvaro
